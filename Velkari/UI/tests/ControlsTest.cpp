// The painted controls, the icon table and the folder dialog, on the offscreen platform.
#include "AvatarCircle.h"
#include "CapsuleTabs.h"
#include "ConnectionStatusBadge.h"
#include "FakeFolderPicker.h"
#include "FolderPicker.h"
#include "Icons.h"
#include "PresenceAvatarStack.h"
#include "Theme.h"
#include "WrappingLabel.h"

#include "EventLoopWait.h"

#include <QAccessible>
#include <QApplication>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace velkari;

namespace {

// Returns an empty string when the widget has no accessible interface, so a missing name fails the
// comparison instead of crashing.
QString accessibleName(QWidget *widget)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(QAccessible::Name) : QString();
}

// How far a pixel is from a colour, ignoring alpha.
int distance(QRgb pixel, const QColor &color)
{
    // Sums the absolute channel differences, so it ranges from 0 to 765; the tests treat under 40
    // as the same colour and over 100 as clearly different.
    return qAbs(qRed(pixel) - color.red()) + qAbs(qGreen(pixel) - color.green()) + qAbs(qBlue(pixel) - color.blue());
}

// Sizes the widget to its hint before grabbing, so pixel coordinates in the tests match the layout
// the hint promises, and converts the result so pixel() returns plain ARGB.
QImage render(QWidget &widget)
{
    widget.resize(widget.sizeHint());
    return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

// For each presence, checks the 40-point avatar's size, its accessible name of initials plus
// presence label, and the colour at the dot's centre.
TEST(AvatarCircle, DrawsItsPresenceDotAndNamesItself)
{
    struct Case {
        Presence presence;
        std::optional<SemanticColor> dot;
        QString name;
    };
    const Case cases[] = {
        {Presence::active, SemanticColor::green, "AB, Active"},
        {Presence::connected, SemanticColor::blue, "AB, Connected"},
        {Presence::offline, std::nullopt, "AB, Offline"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        AvatarCircle avatar(QStringLiteral("AB"), c.presence, 40);
        EXPECT_EQ(avatar.sizeHint(), QSize(40, 40));
        EXPECT_EQ(accessibleName(&avatar), c.name);
        const QImage image = render(avatar);
        // The dot's centre sits at 0.85 of the diameter on both axes.
        const QRgb dotCentre = image.pixel(34, 34);
        // An offline avatar has no dot, so the centre pixel must be far from both dot colours
        // rather than close to any one.
        if (c.dot) {
            EXPECT_LT(distance(dotCentre, Theme::color(*c.dot, avatar.palette())), 40);
        } else {
            EXPECT_GT(distance(dotCentre, Theme::color(SemanticColor::green, avatar.palette())), 100);
            EXPECT_GT(distance(dotCentre, Theme::color(SemanticColor::blue, avatar.palette())), 100);
        }
    }
}

// Paints a name whose characters each carry hundreds of combining marks, and requires every pixel
// outside the circle's box to stay fully transparent.
TEST(AvatarCircle, InitialsFromAPeerNeverPaintOutsideTheCircle)
{
    // Hundreds of stacked marks on one letter would reach far above and below its line.
    QString tower = QStringLiteral("Z");
    for (int i = 0; i < 300; ++i)
        tower += QChar(i % 2 ? 0x0301 : 0x0316);
    // A transparent 120 by 120 canvas with the circle at 40..80 leaves 40 pixels of margin on each
    // side in which any overflow would show.
    QImage canvas(120, 120, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        QPainter painter(&canvas);
        AvatarCircle::paint(painter, QRectF(40, 40, 40, 40), tower + tower + tower, Presence::connected,
                            QApplication::palette());
    }
    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
            // The box is widened by one pixel on the low side (39 rather than 40) to allow for
            // antialiasing at the circle's edge.
            const bool inside = x >= 39 && x <= 80 && y >= 39 && y <= 80;
            if (!inside) {
                ASSERT_EQ(qAlpha(canvas.pixel(x, y)), 0) << "painted at " << x << "," << y;
            }
        }
    }
    // A four-letter name is shown and spoken as its first two initials only.
    AvatarCircle avatar(QStringLiteral("ABCD"), Presence::active, 28);
    EXPECT_EQ(accessibleName(&avatar), QStringLiteral("AB, Active"));
}

TEST(PresenceAvatarStack, SizeAndNameFollowTheVisibleItems)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Only the first peer has a recent edit, so it is Active and every other peer, never edited,
    // is Connected.
    auto peersOf = [&](int count) {
        QList<PresencePeer> list;
        for (int i = 0; i < count; ++i) {
            PresencePeer peer;
            peer.clientID = quint32(i + 1);
            peer.initials = QString(QChar(u'A' + i));
            if (i == 0)
                peer.lastEditAt = now.addSecs(-10);
            list.append(peer);
        }
        return list;
    };
    struct Case {
        int peers;
        int maxVisible;
        int width; // items overlap by a quarter of the 20-point diameter
        QString name;
    };
    // Each item after the first adds 15 (20 minus the 5 overlap): three avatars give 20 + 15 + 15
    // = 50, the count circle makes it 65, a count alone is 20, and nothing is 0.
    const Case cases[] = {
        {0, 3, 0, ""},
        {3, 0, 20, "3 more"},
        {3, 3, 50, "A, Active; B, Connected; C, Connected"},
        {5, 3, 65, "A, Active; B, Connected; C, Connected; 2 more"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        PresenceAvatarStack stack(peersOf(c.peers), c.maxVisible, 20);
        EXPECT_EQ(stack.sizeHint().width(), c.width);
        EXPECT_EQ(accessibleName(&stack), c.name);
    }

    // The count is drawn on its own circle after the three avatars, which end at 50.
    PresenceAvatarStack stack(peersOf(5), 3, 20);
    const QImage image = render(stack);
    // x 60 lies past the avatars' end at 50 but inside the count circle, which spans 45..65; y 10
    // is its middle row.
    EXPECT_GT(qAlpha(image.pixel(60, 10)), 0);
    PresenceAvatarStack full(peersOf(3), 3, 20);
    // With exactly as many peers as slots there is no count circle, so the rendered width stays
    // 50.
    EXPECT_EQ(render(full).width(), 50);
}

TEST(ConnectionStatusBadge, CaptionIsItsNameEvenWhenHidden)
{
    // The accessible name is the caption whether or not it is drawn; without it, the hint is just
    // the 8-point dot, and with it, the hint is wider than the dot plus the spacing.
    for (const bool showLabel : {true, false}) {
        ConnectionStatusBadge badge(ConnectionStatus::connecting(), showLabel, 8);
        EXPECT_EQ(accessibleName(&badge), QStringLiteral("Connecting..."));
        if (!showLabel) {
            EXPECT_EQ(badge.sizeHint(), QSize(8, 8));
        } else {
            EXPECT_GT(badge.sizeHint().width(), 8 + ConnectionStatusBadge::spacing);
        }
        // Markup in an error message is kept as literal text in the name, not interpreted.
        badge.setStatus(ConnectionStatus::error(QStringLiteral("Server said <b>no</b>")));
        EXPECT_EQ(accessibleName(&badge), QStringLiteral("Error: Server said <b>no</b>"));
    }

    // A message that spans lines is drawn on one line.
    ConnectionStatusBadge oneLine(ConnectionStatus::error(QStringLiteral("a")), true, 8);
    ConnectionStatusBadge manyLines(ConnectionStatus::error(QStringLiteral("a\nb\nc\nd")), true, 8);
    // Line breaks in the message do not add height, so a four-line message is as tall as a
    // one-letter one.
    EXPECT_EQ(manyLines.sizeHint().height(), oneLine.sizeHint().height());

    // Without its caption only the red dot is drawn.
    ConnectionStatusBadge dotOnly(ConnectionStatus::error(QString()), false, 10);
    // The 10-point dot's centre pixel (5, 5) must be close to the palette's red.
    const QImage image = render(dotOnly);
    EXPECT_LT(distance(image.pixel(5, 5), Theme::color(SemanticColor::red, dotOnly.palette())), 40);
}

// Each symbol in the table must have a bundled icon, resolve through icon(), and render a 16 by 16
// pixmap in the requested tint.
TEST(Icons, EverySymbolDrawsInTheColourAskedEvenWithoutAnInstalledTheme)
{
    const QColor red(220, 0, 0);
    for (const SymbolMapping &mapping : Icons::symbolTable()) {
        const QString symbol = QString::fromLatin1(mapping.symbol);
        SCOPED_TRACE(mapping.symbol);
        EXPECT_FALSE(Icons::bundledIcon(symbol).isNull());
        EXPECT_FALSE(Icons::icon(symbol).isNull());
        const QImage image = Icons::pixmap(symbol, 16, red).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(16, 16));
        int covered = 0;
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 16; ++x) {
                const QRgb pixel = image.pixel(x, y);
                if (qAlpha(pixel) == 0)
                    continue;
                ++covered;
                // Premultiplied edges aside, every drawn pixel is the tint.
                if (qAlpha(pixel) == 255) {
                    EXPECT_EQ(QColor(pixel).rgb(), red.rgb());
                }
            }
        }
        // More than 10 covered pixels rules out an icon that renders empty or nearly empty.
        EXPECT_GT(covered, 10);
    }
    // An unknown symbol yields a null icon and no theme name, rather than a fallback.
    EXPECT_TRUE(Icons::icon(QStringLiteral("no.such.symbol")).isNull());
    EXPECT_TRUE(Icons::themeName(QStringLiteral("no.such.symbol")).isEmpty());
}

TEST(FileDialogFolderPicker, ReturnsTheChosenFolderAndNothingWhenCancelled)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("Chosen")));
    const QString chosen = QDir(root.path()).filePath(QStringLiteral("Chosen"));
    FileDialogFolderPicker picker;

    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        Qt::WindowModality modality = Qt::NonModal;
        QString title;
        QString acceptLabel;
        // The zero-delay timer fires once chooseFolder's dialog is running its own event loop, so
        // the lambda finds that dialog as the active modal widget.
        QTimer::singleShot(0, [&] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            modality = dialog->windowModality();
            title = dialog->windowTitle();
            acceptLabel = dialog->labelText(QFileDialog::Accept);
            if (accept) {
                dialog->selectFile(chosen);
                QMetaObject::invokeMethod(dialog, "accept");
            } else {
                dialog->reject();
            }
        });
        FolderPanelOptions options;
        options.title = QStringLiteral("Choose Default Sync Folder");
        options.startDirectory = root.path();
        options.prompt = QStringLiteral("Grant Access");
        const std::optional<QString> answer = picker.chooseFolder(nullptr, options);
        // The dialog is application-modal even though no parent window is passed.
        EXPECT_EQ(modality, Qt::ApplicationModal);
        EXPECT_EQ(title, options.title);
        EXPECT_EQ(acceptLabel, options.prompt);
        if (accept) {
            EXPECT_EQ(answer, chosen);
        } else {
            // A cancelled dialog gives no value at all, not an empty path.
            EXPECT_FALSE(answer.has_value());
        }
    }
}

// The message says what the folder is for where a person reads it; a refused folder is said why and the dialog
// waits for another.
TEST(FileDialogFolderPicker, ShowsItsMessageAndTheReasonARefusedFolderIsNotTaken)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    for (const char *name : {"Refused", "Taken"})
        ASSERT_TRUE(QDir(root.path()).mkpath(QString::fromLatin1(name)));
    const QString refused = QDir(root.path()).filePath(QStringLiteral("Refused"));
    const QString taken = QDir(root.path()).filePath(QStringLiteral("Taken"));
    const QString why = QStringLiteral("Velkari may not write in \"Refused\".");
    FolderPanelOptions options;
    options.title = QStringLiteral("Grant Folder Access");
    options.message = QStringLiteral("Select \"Refused\" to grant Velkari access to your project files.");
    options.startDirectory = root.path();
    QStringList asked;
    // Records every path it is asked about and refuses only the "Refused" folder, giving the
    // reason why.
    options.refusal = [&](const QString &path) -> std::optional<QString> {
        asked << path;
        return path == refused ? std::optional<QString>(why) : std::nullopt;
    };

    // What a person sees: the visible labels of the dialog, top to bottom.
    auto shownTexts = [](QWidget *dialog) {
        QList<QLabel *> labels;
        for (QLabel *label : dialog->findChildren<QLabel *>())
            if (label->isVisibleTo(dialog) && !label->text().isEmpty())
                labels << label;
        // Sorts the labels by their vertical position in dialog coordinates, so the list reads top
        // to bottom as a person sees it.
        std::sort(labels.begin(), labels.end(), [dialog](QLabel *a, QLabel *b) {
            return a->mapTo(dialog, QPoint()).y() < b->mapTo(dialog, QPoint()).y();
        });
        QStringList texts;
        for (QLabel *label : labels)
            texts << label->text();
        return texts;
    };
    QStringList first;
    QStringList afterRefusal;
    bool stayedOpen = false;
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        // The dialog is shown first, so isVisibleTo reports the labels as a person would see them.
        dialog->show();
        first = shownTexts(dialog);
        dialog->selectFile(refused);
        QMetaObject::invokeMethod(dialog, "accept");
        // After a refused accept, the dialog must still be visible and not accepted, waiting for
        // another choice.
        stayedOpen = dialog->isVisible() && dialog->result() != QDialog::Accepted;
        afterRefusal = shownTexts(dialog);
        dialog->selectFile(taken);
        QMetaObject::invokeMethod(dialog, "accept");
    });
    FileDialogFolderPicker picker;
    const std::optional<QString> answer = picker.chooseFolder(nullptr, options);

    ASSERT_FALSE(first.isEmpty());
    EXPECT_EQ(first.first(), options.message);
    EXPECT_FALSE(first.contains(why));
    EXPECT_TRUE(stayedOpen);
    EXPECT_TRUE(afterRefusal.contains(why)) << afterRefusal.join(QStringLiteral(" | ")).toStdString();
    // The refusal is consulted exactly once per accept, in order, and never for the initial
    // directory.
    EXPECT_EQ(asked, (QStringList{refused, taken}));
    EXPECT_EQ(answer, taken);
}

TEST(FileDialogFolderPicker, SaveLocationProposesTheNameAndAnswersThePathToCreate)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    FileDialogFolderPicker picker;
    QString proposed;
    // Reads the name the dialog proposes, then moves to the temporary folder, types a new name and
    // accepts.
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        proposed = dialog->selectedFiles().value(0);
        dialog->setDirectory(root.path());
        dialog->selectFile(QStringLiteral("Renamed Project"));
        QMetaObject::invokeMethod(dialog, "accept");
    });
    SavePanelOptions options;
    options.title = QStringLiteral("Choose Save Location");
    options.nameFieldText = QStringLiteral("My Project");
    const std::optional<QString> answer = picker.chooseSaveLocation(nullptr, options);
    EXPECT_TRUE(proposed.endsWith(QStringLiteral("/My Project"))) << proposed.toStdString();
    EXPECT_EQ(answer, QDir(root.path()).filePath(QStringLiteral("Renamed Project")));
    // The picker only answers the path; creating the folder is left to the caller.
    EXPECT_FALSE(QFileInfo::exists(*answer));
}

// A notice of several sentences puts each on a line of its own, however wide the label.
TEST(WrappingLabel, ALineBreakInTheTextStartsALine)
{
    // At width 2000 nothing wraps, so only the text's own line breaks split it; an empty line
    // between two breaks still counts, giving 3 for "first\n\nthird".
    const struct {
        QString text;
        qsizetype lines;
    } cases[] = {
        {QStringLiteral("1 file is larger than 24 MB and is not synced: big.bin"), 1},
        {QStringLiteral("1 file is larger than 24 MB and is not synced: big.bin\n1 file has a name that cannot be "
                        "synced: a\\b"),
         2},
        {QStringLiteral("first\n\nthird"), 3},
    };
    for (const auto &c : cases) {
        WrappingLabel label;
        label.setText(c.text);
        EXPECT_EQ(label.lines(2000).size(), c.lines) << c.text.toStdString();
        // The expected height has no margin term: line count times the font's line height.
        EXPECT_EQ(label.heightForWidth(2000), int(c.lines) * label.fontMetrics().height()) << c.text.toStdString();
        label.setMaximumLineCount(1);
        // isElided measures at contentsRect's width, so the label is resized to 2000 wide; with
        // one line allowed, any text needing two or more is cut short.
        label.resize(2000, label.heightForWidth(2000));
        EXPECT_EQ(label.isElided(), c.lines > 1) << c.text.toStdString();
    }
}

TEST(CapsuleTabs, TabsAreATabBarNamedByTheirTitles)
{
    CapsuleTabs tabs;
    tabs.tabBar()->addSymbolTab(QStringLiteral("person.crop.circle"), QStringLiteral("Sign In"));
    tabs.tabBar()->addSymbolTab(QStringLiteral("person.badge.plus"), QStringLiteral("Create Account"));
    tabs.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tabs));
    QSignalSpy clicked(tabs.tabBar(), &QTabBar::tabBarClicked);
    // A click on the centre of tab 1 must make it current and emit exactly one tabBarClicked.
    QTest::mouseClick(tabs.tabBar(), Qt::LeftButton, {}, tabs.tabBar()->tabRect(1).center());
    EXPECT_EQ(tabs.tabBar()->currentIndex(), 1);
    ASSERT_EQ(clicked.count(), 1);

    QAccessibleInterface *bar = QAccessible::queryAccessibleInterface(tabs.tabBar());
    ASSERT_NE(bar, nullptr);
    QStringList names;
    for (int i = 0; i < bar->childCount(); ++i) {
        // Only children with the page-tab role are collected, so any other child the bar exposes
        // is skipped.
        if (bar->child(i)->role() == QAccessible::PageTab)
            names << bar->child(i)->text(QAccessible::Name);
    }
    EXPECT_EQ(names, (QStringList{"Sign In", "Create Account"}));
    // The whole strip sits on its capsule with 4 of padding.
    EXPECT_EQ(tabs.sizeHint().height(), tabs.tabBar()->sizeHint().height() + 2 * CapsuleTabs::padding);
}
