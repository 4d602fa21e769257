// HtmlHelp: the help viewer the program opens from its help menu and F1.
//
// The help "file" is a folder (by convention "<program path>.chm", beside the program) that
// holds plain HTML pages: index.htm is the table of contents, search.htm the page shown beside
// the full-text search, every other page a topic. HtmlHelp opens one help window of its own
// (contents list, search pane, page view) and reuses it for every later call. GUI thread only.
//
// A topic named by a caller stays inside the help folder: absolute paths, ".." steps and
// links that lead out of the folder are refused. A missing folder or topic is reported in a
// message box (win/msgbox.h) and the call returns null; nothing is shown then.
#pragma once

#include "win/types.h"

#include <cstdint>
#include <string>
#include <vector>

using DWORD_PTR = std::uintptr_t;

// Commands.
inline constexpr UINT HH_DISPLAY_TOPIC = 0x0000;  // data: topic path, or 0 for the contents page
inline constexpr UINT HH_HELP_FINDER = 0x0000;
inline constexpr UINT HH_DISPLAY_TOC = 0x0001;    // data: topic path to show, or 0
inline constexpr UINT HH_DISPLAY_INDEX = 0x0002;  // shows the contents (the help has no keyword index)
inline constexpr UINT HH_DISPLAY_SEARCH = 0x0003; // data: const HH_FTS_QUERY*, or 0 for an empty query
inline constexpr UINT HH_CLOSE_ALL = 0x0012;      // file and data ignored; returns null

// The full-text-search query of HH_DISPLAY_SEARCH. Only narrow strings are supported.
struct HH_FTS_QUERY
{
    int cbStruct = 0;                        // size as the caller knows it; not looked at
    BOOL fUniCodeStrings = FALSE;            // TRUE is refused
    const char* pszSearchQuery = nullptr;    // null or "": the search pane with no results
    LONG iProximity = -1;                    // ignored
    BOOL fStemmedSearch = FALSE;             // ignored
    BOOL fTitleOnly = FALSE;                 // TRUE: count hits in page titles only
    BOOL fExecute = FALSE;                   // TRUE: run the query at once, else only fill it in
    const char* pszWindow = nullptr;         // ignored
};
inline constexpr LONG HH_FTS_DEFAULT_PROXIMITY = -1;

// Opens the help folder named by file and carries out the command. file may carry a topic
// after "::" ("help.chm::/topic.htm") and a window name after '>', which is ignored. Returns
// the help window's handle, or null when the command failed, for HH_CLOSE_ALL, for an unknown
// command and on a thread other than the GUI thread. owner is not looked at: the help window
// is a top-level window of its own.
HWND HtmlHelp(HWND owner, const char* file, UINT command, DWORD_PTR data);

// ---- what the help window holds, for tests and diagnostics -------------------------------

// One page found by the full-text search.
struct HtmlHelpHit
{
    std::string file;    // page file name inside the help folder
    std::string title;   // the page's <title>, else its file name
    int hits = 0;        // occurrences of the query's terms
    std::string excerpt; // a short piece of text around the first hit
};

// Searches every page of the folder except index.htm and search.htm: case-insensitive; the
// query is split into terms at blanks ("quoted text" stays one term); a page matches when it
// holds every term; pages are ranked by their total number of hits, most first, then by
// title. An empty query or a missing folder finds nothing.
[[nodiscard]] std::vector<HtmlHelpHit> HtmlHelpSearch(const std::string& folder, const std::string& query,
                                                      bool titleOnly = false);

// The page's text as a reader sees it: tags dropped, entities decoded, blanks collapsed.
[[nodiscard]] std::string HtmlHelpPlainText(const std::string& html);

// Resolves a topic path given by a caller ("topic.htm", "/topic.htm", "sub/page.htm#part")
// inside the folder. Empty when the path is absolute in the file system sense after "::/"
// removal, contains a ".." step or a scheme, or ends outside the folder after symbolic links
// are followed. The fragment is not part of the result.
[[nodiscard]] std::string HtmlHelpResolveTopic(const std::string& folder, const std::string& topic);

// The open help window as the user sees it; all fields empty while none is open.
struct HtmlHelpState
{
    HWND window = nullptr;
    bool visible = false;
    std::string folder;                   // the help folder it shows
    std::string pane;                     // "contents" or "search"
    std::string topic;                    // file name of the page in view, e.g. "index.htm"
    std::string title;                    // window title
    std::vector<std::string> contents;    // titles of the contents list, in order
    std::string query;                    // text of the search field
    std::vector<HtmlHelpHit> results;     // what the search pane lists
};
[[nodiscard]] HtmlHelpState HtmlHelpCurrentState();

// Runs a search in the open window as if the user typed query and pressed "List Topics".
// FALSE when no help window is open.
BOOL HtmlHelpRunSearch(const std::string& query);

// Follows a link of the page in view as a click would (relative to that page). FALSE when no
// window is open or the link leads out of the help folder or to a missing page; a message
// box tells the user why.
BOOL HtmlHelpFollowLink(const std::string& href);

// A picture of the open help window (offscreen platforms included) saved as PNG. FALSE when
// no window is open or the file cannot be written.
BOOL HtmlHelpSaveScreenshot(const std::string& pngPath);
