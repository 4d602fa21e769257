// COverviewPage: the first page of the main window's sheet. It shows and sets the Virtual
// Controller's data flow (process side and controller side, each a group of push-like radio
// buttons with a switch picture) and one status row per back-end plus one for OPC.
//
// The rows and the choice are filled from outside through g_pSheet (app/sheet_link.h): the
// server manager's state rows and client line, the Virtual Controller's choice at start-up.
// GUI thread only; other threads reach it through the manager's carrier.
#pragma once

#include "afx/propsheet.h"
#include "app/sheet_link.h"
#include "ui/connection.h"

class COverviewPage : public CPropertyPage, public IOverviewPage
{
public:
    COverviewPage();

    BOOL OnInitDialog() override;
    // A click on a choice hands the checked pair to the Virtual Controller.
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

    // IOverviewPage
    [[nodiscard]] BOOL IsPageWindow() const override { return m_hWnd != nullptr ? TRUE : FALSE; }
    void SetDriverText(int deviceId, const char* text) override;
    void SetStateText(int deviceId, const char* text) override;
    void ShowClientCount(int count) override;
    // Shows a choice on the buttons and pictures without passing it on.
    void ApplySelection(int process, int controller) override;

    [[nodiscard]] CConnection& GetProcessPicture() { return m_processFlow; }
    [[nodiscard]] CConnection& GetControllerPicture() { return m_controllerFlow; }

protected:
    void OnPaint();
    // Sets a row's control text unless it shows that text already.
    void SetTextIfOther(int controlId, const char* text);

    CConnection m_processFlow;    // control 1059, three positions
    CConnection m_controllerFlow; // control 1060, four positions

    DECLARE_MESSAGE_MAP()
};
