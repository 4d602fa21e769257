// CDevicePage: the property page "IO Online display:" of a device back-end and the base of the
// four device pages. It shows a window of eight addresses of each I/O group of its device
// server (eight LED byte controls, eight analog inputs, eight analog outputs), scrolls each
// group by eight addresses, edits the server's I/O windows through the range dialog, shows the
// server's state text and follows the server's change notices while it is the active page and
// the main window is not minimised.
//
// The sheet makes the page with the default constructor, gives it its template and caption
// through Construct (template 139 for the Virtual Controller, S7-PLCSIM and CoDeSys pages) and
// attaches its server with SetServer before any device page is shown. GUI thread only.
#pragma once

#include "afx/propsheet.h"
#include "device/device_server.h"
#include "resource.h"
#include "ui/dl_byte.h"

class CDevicePage : public CPropertyPage
{
public:
    // Number of cells of each group.
    static constexpr int CELLS = 8;

    CDevicePage();
    ~CDevicePage() override;

    // The page's own operations, overridden by the pages of the back-ends. The message map
    // reaches each of them through its virtual slot.

    // Stores the server (not owned); once the page has a window, that window becomes the
    // server's notify window.
    virtual void SetServer(CDeviceServer* server);
    // WM_DEVICE_NOTIFY: handles this notice and every further one waiting for the page.
    virtual LRESULT OnDeviceNotify(WPARAM wParam, LPARAM lParam);
    // WM_RANGES_CHANGED: reads the server's windows again and redraws.
    virtual LRESULT OnRangesChanged(WPARAM wParam, LPARAM lParam);
    // Brings the shown window of a group (IOGROUP_ALL: all three) into the configured
    // window, writes the labels, shows and hides the cells, sets the scroll buttons and
    // refreshes the values.
    virtual void UpdateDisplay(int group);
    // Reads the shown values of a group (IOGROUP_ALL: all three) from the server, then the
    // state text.
    virtual void RefreshValues(int group);
    virtual void ShowStateText();
    // One digital notice (NOTIFY_INPUT_BYTE or NOTIFY_OUTPUT_BYTE).
    virtual void OnDigitalChanged(NotifyCode code, BYTE high, BYTE low, WORD value);
    // One analog notice (NOTIFY_ANALOG_IN or NOTIFY_ANALOG_OUT); value sign-extended.
    virtual void OnAnalogChanged(NotifyCode code, BYTE high, BYTE low, int value);
    // The button "Define IO range ...".
    virtual void OnDefineRange();
    virtual void OnSpecialFunction();
    virtual void OnSpecialOption();
    virtual void OnPaint();

    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnKillActive() override;

    // The scroll buttons of a group: eight cells forward or back.
    void ScrollForward(int group);
    void ScrollBack(int group);
    // WM_NOTIFY_ENABLE from the sheet: 0 stops the server's notices for the page, any other
    // value resumes them.
    LRESULT OnNotifyEnable(WPARAM enable, LPARAM lParam);

    [[nodiscard]] CDeviceServer* GetServer() const { return m_pServer; }
    [[nodiscard]] const IoTriple& GetFirstShown() const { return m_firstShown; }
    [[nodiscard]] const IoTriple& GetLastShown() const { return m_lastShown; }
    [[nodiscard]] const IoTriple& GetStart() const { return m_start; }
    [[nodiscard]] const IoTriple& GetCount() const { return m_count; }
    [[nodiscard]] const IoTriple& GetStep() const { return m_step; }
    // LED control k (0 to 7) of the digital cells.
    [[nodiscard]] CDLByte& GetByteControl(int k) { return m_byte[k]; }

protected:
    void DoDataExchange(CDataExchange* pDX) override;

    // The last configured address of a group: start + (count - 1) * step.
    [[nodiscard]] LONG LastConfigured(int group) const;
    // Makes the page's window the server's notify window (none: clears it).
    void RegisterNotifyWindow(bool on);
    // Once the page is the server's notify window again (activation, restore): when the
    // server's windows differ from the page's copy, because they moved while no notice could
    // reach the page (the version mode moves the Virtual Controller's start), they are taken
    // as WM_RANGES_CHANGED takes them and the page is redrawn. TRUE when that happened.
    bool TakeMovedWindows();

    void OnForwardDigital();
    void OnForwardAnalogIn();
    void OnForwardAnalogOut();
    void OnBackDigital();
    void OnBackAnalogIn();
    void OnBackAnalogOut();

    IoTriple m_firstShown{0, 0, 0}; // address shown in cell 0 of each group
    IoTriple m_lastShown{7, 7, 7};  // address shown in the last visible cell of each group
    IoTriple m_start{0, 0, 0};      // copy of the server's configured start addresses
    IoTriple m_count{8, 8, 8};      // copy of the server's configured counts
    IoTriple m_step{1, 1, 1};       // address distance between neighbouring cells
    // printf formats of the cell labels; the digital one takes the address twice.
    CString m_labelFormat[3];
    CDLByte m_byte[CELLS];            // LED controls of the digital cells 0 to 7
    CDeviceServer* m_pServer = nullptr; // not owned

    DECLARE_MESSAGE_MAP()
};
