// The main window's frame: what its banners say never sets its width.
#include "MainWindow.h"

#include <QApplication>
#include <QLabel>

#include <gtest/gtest.h>

using namespace velkari;

TEST(MainWindowFrame, ABannerWithALongNameWrapsInsteadOfWideningTheWindow)
{
    MainWindow window;
    auto *page = new QWidget;
    page->setMinimumSize(400, 300);
    window.setPage(page);
    window.resize(760, 500);
    window.show();
    QApplication::processEvents();
    // The width the frame asks for before any banner text is shown; long banner text must leave
    // this value unchanged.
    const int plain = window.minimumSizeHint().width();

    // A name of 200 characters with no spaces inside it.
    const QString name(200, QLatin1Char('W'));
    const QString texts[] = {QStringLiteral("Joined the new project \"%1\".").arg(name),
                             QStringLiteral("Could not reach %1 at all").arg(name)};
    for (const QString &text : texts) {
        window.setNotice(text);
        window.setWarning(text);
        QApplication::processEvents();
        EXPECT_EQ(window.minimumSizeHint().width(), plain) << "a name never sets the window's width";
        EXPECT_EQ(window.width(), 760);
        EXPECT_EQ(window.notice(), text) << "the whole text is kept and read out";
        EXPECT_EQ(window.warning(), text);
        // Only labels showing exactly this text are checked, which covers both the notice banner
        // and the warning banner.
        for (QLabel *banner : window.findChildren<QLabel *>()) {
            if (banner->text() != text)
                continue;
            EXPECT_EQ(banner->accessibleName(), text);
            EXPECT_LE(banner->width(), window.width());
            // A wrapped banner is taller than two lines of its own font.
            EXPECT_GT(banner->height(), 2 * banner->fontMetrics().height()) << "the name goes on several lines";
        }
    }
}
