// Dialog templates: the program's dialog layouts in dialog units, read from res/dialogs.txt
// (compiled into the framework) with the ids of res/resource.h.
#pragma once

#include "win/types.h"

#include <string>
#include <string_view>
#include <vector>

enum DlgKind : int {
    DLGK_LTEXT,
    DLGK_CTEXT,
    DLGK_RTEXT,
    DLGK_BLACKRECT,
    DLGK_BLACKFRAME,
    DLGK_GROUPBOX,
    DLGK_PUSHBUTTON,
    DLGK_DEFPUSHBUTTON,
    DLGK_CHECKBOX,
    DLGK_RADIOBUTTON,
    DLGK_EDIT,
    DLGK_UPDOWN,
    DLGK_ICON, // a static that shows the icon its text names (a number or a resource.h id)
};

// Style words that are not window styles.
enum DlgFlag : UINT {
    DLGF_CENTER = 1u << 0,
    DLGF_NUMBER = 1u << 1,
    DLGF_BORDER = 1u << 2,
    DLGF_PUSHLIKE = 1u << 3,
    DLGF_MULTILINE = 1u << 4,
    DLGF_NOTIFY = 1u << 5,
    DLGF_TRANSPARENT = 1u << 6,
    DLGF_WORDELLIPSIS = 1u << 7,
    DLGF_AUTOBUDDY = 1u << 8,
    DLGF_SETBUDDYINT = 1u << 9,
    DLGF_ARROWKEYS = 1u << 10,
    DLGF_ALIGNRIGHT = 1u << 11,
    DLGF_NOTHOUSANDS = 1u << 12,
};

struct CDialogItem
{
    int id = -1;
    DlgKind kind = DLGK_LTEXT;
    int x = 0, y = 0, cx = 0, cy = 0; // dialog units
    std::string text;
    DWORD style = 0; // WS_VISIBLE, WS_DISABLED, WS_GROUP, WS_TABSTOP
    UINT flags = 0;  // DlgFlag
};

struct CDialogTemplate
{
    UINT id = 0;
    int cx = 0, cy = 0; // dialog units
    int pointSize = 8;
    std::string face = "MS Shell Dlg";
    std::string caption;
    DWORD style = 0;   // WS_POPUP, WS_CHILD, WS_CAPTION, WS_SYSMENU, WS_VISIBLE, DS_MODALFRAME
    DWORD exStyle = 0; // WS_EX_TOPMOST
    std::vector<CDialogItem> items;
};

// A menu bar: items directly on the bar and drop-down menus. An item with id 0 and no text is
// a separator; a drop-down has children.
struct CMenuItemTemplate
{
    UINT id = 0;
    std::string text;
    std::vector<CMenuItemTemplate> children;
    bool popup = false;
};

struct CMenuTemplate
{
    UINT id = 0;
    std::vector<CMenuItemTemplate> items;
};

// One accelerator: a key (Qt key code) with modifiers (Qt modifier bits) gives a command.
struct CAccelEntry
{
    int key = 0;
    int modifiers = 0;
    UINT command = 0;
};

struct CAccelTemplate
{
    UINT id = 0;
    std::vector<CAccelEntry> entries;
};

struct CResourceSet
{
    std::vector<CDialogTemplate> dialogs;
    std::vector<CMenuTemplate> menus;
    std::vector<CAccelTemplate> accelerators;
};

const CMenuTemplate* AfxFindMenuTemplate(UINT id);
const CAccelTemplate* AfxFindAccelerators(UINT id);
// Parses a whole resource text (dialogs, menus, accelerators).
bool AfxParseResources(std::string_view text, std::string_view resourceHeader, CResourceSet* resources,
                       std::string* error);

// The template of a dialog id, or null.
const CDialogTemplate* AfxFindDialogTemplate(UINT id);

// Parses template text with the #define ids of resourceHeader. False with "line N: ..." in
// error when a line is malformed or names an unknown id.
bool AfxParseDialogTemplates(std::string_view text, std::string_view resourceHeader,
                             std::vector<CDialogTemplate>* templates, std::string* error);
