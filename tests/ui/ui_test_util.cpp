/*
 * Both helpers have Qt render the window's widget with grab() at the time of the call and work on
 * that picture. A failed PNG save is a non-fatal test failure, so the calling test goes on.
 */
#include "ui_test_util.h"

#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <gtest/gtest.h>

COLORREF PixelOf(CWnd& wnd, int x, int y)
{
    const QImage img = wnd.GetWidget()->grab().toImage();
    const QColor c = img.pixelColor(x, y);
    return RGB(static_cast<BYTE>(c.red()), static_cast<BYTE>(c.green()), static_cast<BYTE>(c.blue()));
}

void SaveScreenshot(CWnd& wnd, const std::string& name)
{
    const QString dir = QStringLiteral(BEXOR_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    const QString file = dir + QLatin1Char('/') + QString::fromStdString(name) + QStringLiteral(".png");
    EXPECT_TRUE(wnd.GetWidget()->grab().save(file)) << file.toStdString();
}
