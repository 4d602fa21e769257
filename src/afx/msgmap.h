// Message maps: per-class tables that route window messages, commands, control
// notifications and command-update requests to member functions. A handler given as
// &Class::Member that is virtual is reached through its virtual slot.
#pragma once

#include "win/msgqueue.h"
#include "win/types.h"

class CWnd;
class CCmdUI;
struct CREATESTRUCT;

// Notification codes of WM_COMMAND (high word of wParam) and the framework's own codes.
inline constexpr UINT BN_CLICKED = 0;
inline constexpr UINT EN_CHANGE = 0x0300;
// Equal to BN_CLICKED, so ON_COMMAND and ON_BN_CLICKED produce the same entry for the same id and
// handler.
inline constexpr UINT CN_COMMAND = 0;
// All bits are set, while a real notification code is a 16-bit high word, so no control
// notification can be taken for an update request.
inline constexpr UINT CN_UPDATE_COMMAND_UI = static_cast<UINT>(-1);

// (window, command or control id, wParam, lParam, extra) -> result
using AFX_PMSG = LRESULT (*)(CWnd* target, UINT id, WPARAM wParam, LPARAM lParam, void* extra);

struct AFX_MSGMAP_ENTRY
{
    UINT nMessage; // window message; WM_COMMAND for commands and control notifications
    UINT nCode;    // notification code for WM_COMMAND entries
    UINT nID;      // first id of a WM_COMMAND entry
    UINT nLastID;  // last id of a WM_COMMAND entry
    AFX_PMSG pfn;  // null ends the table
};

struct AFX_MSGMAP
{
    // A function instead of a pointer to the map, because each map is a local static that is built
    // when its function is first called.
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

template <class T>
struct AfxPmfTraits;
// Matches plain member functions only; a const or noexcept handler has another type and does not
// compile. Class is the class that declares the member, which for an inherited handler is the
// base.
template <class R, class C, class... A>
struct AfxPmfTraits<R (C::*)(A...)>
{
    using Class = C;
};

// The thunks give handlers of different signatures one plain function type for the table. The cast
// is unchecked, so the target must be an object of the handler's class.
template <auto F>
LRESULT AfxThunkVoid(CWnd* w, UINT, WPARAM, LPARAM, void*)
{
    using C = typename AfxPmfTraits<decltype(F)>::Class;
    (static_cast<C*>(w)->*F)();
    return 0;
}
template <auto F>
LRESULT AfxThunkMessage(CWnd* w, UINT, WPARAM wParam, LPARAM lParam, void*)
{
    using C = typename AfxPmfTraits<decltype(F)>::Class;
    // Unlike the thunks that return 0, this one passes the handler's result on as the result of
    // the message.
    return (static_cast<C*>(w)->*F)(wParam, lParam);
}
// Hands over the id, so one handler can serve a whole range and still tell its members apart.
template <auto F>
LRESULT AfxThunkId(CWnd* w, UINT id, WPARAM, LPARAM, void*)
{
    using C = typename AfxPmfTraits<decltype(F)>::Class;
    (static_cast<C*>(w)->*F)(id);
    return 0;
}
// The extra pointer must be a CCmdUI, as CCmdUI::DoUpdate passes it.
template <auto F>
LRESULT AfxThunkCmdUI(CWnd* w, UINT, WPARAM, LPARAM, void* extra)
{
    using C = typename AfxPmfTraits<decltype(F)>::Class;
    (static_cast<C*>(w)->*F)(static_cast<CCmdUI*>(extra));
    return 0;
}
// Width is the low word and height the high word, both unsigned: 0x012C0190 gives 400 by 300.
template <auto F>
LRESULT AfxThunkSize(CWnd* w, UINT, WPARAM wParam, LPARAM lParam, void*)
{
    using C = typename AfxPmfTraits<decltype(F)>::Class;
    (static_cast<C*>(w)->*F)(static_cast<UINT>(wParam), static_cast<int>(LOWORD(static_cast<DWORD>(lParam))),
                             static_cast<int>(HIWORD(static_cast<DWORD>(lParam))));
    return 0;
}
template <auto F>
LRESULT AfxThunkCreate(CWnd* w, UINT, WPARAM, LPARAM lParam, void*)
{
    using C = typename AfxPmfTraits<decltype(F)>::Class;
    // The handler's result is returned, so the -1 of a failed OnCreate reaches the sender.
    return (static_cast<C*>(w)->*F)(reinterpret_cast<CREATESTRUCT*>(lParam));
}

// Leaves the access at protected for whatever follows it in the class.
#define DECLARE_MESSAGE_MAP()                                                                      \
protected:                                                                                         \
    static const AFX_MSGMAP* GetThisMessageMap();                                                  \
    const AFX_MSGMAP* GetMessageMap() const override;

// Opens a function and its table, which END_MESSAGE_MAP closes, so only entry macros may stand
// between them. ThisClass lets the ON_WM entries name their handler without being given the class.
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                     \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); }              \
    const AFX_MSGMAP* theClass::GetThisMessageMap()                                                \
    {                                                                                              \
        using ThisClass [[maybe_unused]] = theClass;                                               \
        using TheBaseClass = baseClass;                                                            \
        static const AFX_MSGMAP_ENTRY entries[] = {

// The null handler in the last entry marks the end, as no count is stored.
#define END_MESSAGE_MAP()                                                                          \
    {0, 0, 0, 0, nullptr}                                                                          \
    }                                                                                              \
    ;                                                                                              \
    static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, &entries[0]};                 \
    return &map;                                                                                   \
    }

#define ON_MESSAGE(message, memberFxn) {static_cast<UINT>(message), 0, 0, 0, &AfxThunkMessage<memberFxn>},
// The variable is read when the static table is built on first use, so the message has to be
// registered before that.
#define ON_REGISTERED_MESSAGE(messageVar, memberFxn) ON_MESSAGE(messageVar, memberFxn)
#define ON_COMMAND(id, memberFxn) {WM_COMMAND, CN_COMMAND, static_cast<UINT>(id), static_cast<UINT>(id), &AfxThunkVoid<memberFxn>},
#define ON_CONTROL(code, id, memberFxn) {WM_COMMAND, static_cast<UINT>(code), static_cast<UINT>(id), static_cast<UINT>(id), &AfxThunkVoid<memberFxn>},
#define ON_BN_CLICKED(id, memberFxn) ON_CONTROL(BN_CLICKED, id, memberFxn)
// Both ends belong to the range, and the handler takes the id as its argument.
#define ON_CONTROL_RANGE(code, first, last, memberFxn) {WM_COMMAND, static_cast<UINT>(code), static_cast<UINT>(first), static_cast<UINT>(last), &AfxThunkId<memberFxn>},
#define ON_COMMAND_RANGE(first, last, memberFxn) ON_CONTROL_RANGE(CN_COMMAND, first, last, memberFxn)
#define ON_UPDATE_COMMAND_UI(id, memberFxn) {WM_COMMAND, CN_UPDATE_COMMAND_UI, static_cast<UINT>(id), static_cast<UINT>(id), &AfxThunkCmdUI<memberFxn>},
// These entries fix the handler's name and signature. The name is looked up from ThisClass, so an
// accessible inherited handler also fits.
#define ON_WM_PAINT() {WM_PAINT, 0, 0, 0, &AfxThunkVoid<&ThisClass::OnPaint>},
#define ON_WM_DESTROY() {WM_DESTROY, 0, 0, 0, &AfxThunkVoid<&ThisClass::OnDestroy>},
#define ON_WM_CLOSE() {WM_CLOSE, 0, 0, 0, &AfxThunkVoid<&ThisClass::OnClose>},
#define ON_WM_SIZE() {WM_SIZE, 0, 0, 0, &AfxThunkSize<&ThisClass::OnSize>},
#define ON_WM_CREATE() {WM_CREATE, 0, 0, 0, &AfxThunkCreate<&ThisClass::OnCreate>},
