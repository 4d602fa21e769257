// The whole main window as start-up makes it: the server manager, then document, frame, view,
// sheet and pages through the single-document template.
#pragma once

#include "afx/afx.h"
#include "app/server_manager.h"
#include "app/sheet_link.h"
#include "resource.h"
#include "ui/bexor_doc.h"
#include "ui/bexor_frame.h"
#include "ui/bexor_sheet.h"
#include "ui/bexor_view.h"
#include "ui/overview_page.h"
#include "ui_test_util.h"
#include "win/msgbox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// Runs the GUI thread's events and messages until pred holds; false after timeoutMs.
inline bool PumpUntil(const std::function<bool()>& pred, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    // pred is asked before the clock, so a condition that already holds returns true without
    // pumping, and a timeoutMs of 0 still allows one check.
    while (!pred()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        // The 10 ms only cap one batch of events; the call returns early when the queue is empty,
        // so pred is polled often.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// For waits with no condition to test, such as checking that nothing changed.
inline void PumpFor(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// A real left click on a control's widget.
inline void Click(CWnd* ctrl)
{
    ASSERT_NE(ctrl, nullptr);
    QWidget* w = ctrl->GetWidget();
    const QPointF p(w->width() / 2.0, w->height() / 2.0);
    // The buttons argument is the state after the event: left is down after the press, nothing
    // after the release.
    QMouseEvent press(QEvent::MouseButtonPress, p, w->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, p, w->mapToGlobal(p), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    // sendEvent delivers at once, so click handlers have run when Click returns; a disabled widget
    // drops both events.
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
}

class MainWindowFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        // The manager comes first because the device pages point at the servers inside it.
        CreateServerManager();
        m_manager = GetServerManager();
        ASSERT_NE(m_manager, nullptr);
        m_template = std::make_unique<CSingleDocTemplate>(IDR_MAINFRAME, RUNTIME_CLASS(CBexorDoc),
                                                          RUNTIME_CLASS(CBexorFrame), RUNTIME_CLASS(CBexorView));
        ASSERT_NE(m_template->OpenDocumentFile(nullptr, TRUE), nullptr);
        m_frame = dynamic_cast<CBexorFrame*>(m_template->GetFrame());
        ASSERT_NE(m_frame, nullptr);
        m_view = dynamic_cast<CBexorView*>(m_frame->GetActiveView());
        ASSERT_NE(m_view, nullptr);
        m_sheet = &m_view->GetSheet();
        m_overview = m_sheet->GetOverview();
        ASSERT_NE(m_overview, nullptr);
        PumpFor(20);
    }

    void TearDown() override
    {
        // The windows go before the manager, whose servers the pages point at.
        m_template.reset();
        PumpFor(20);
        DestroyServerManager();
        PumpFor(20);
    }

    CWnd* Ctrl(int id) const { return m_overview->GetDlgItem(id); }
    CString Text(int id) const
    {
        CString s;
        m_overview->GetDlgItemText(id, s);
        return s;
    }

    // Declared first, so it is destroyed after m_template and still records boxes raised while the
    // windows go.
    CMessageBoxRecorder m_boxes;
    CServerManager* m_manager = nullptr;
    std::unique_ptr<CSingleDocTemplate> m_template;
    // Borrowed like the three pointers below it; do not use them once TearDown has reset
    // m_template.
    CBexorFrame* m_frame = nullptr;
    CBexorView* m_view = nullptr;
    CBexorSheet* m_sheet = nullptr;
    COverviewPage* m_overview = nullptr;
};
