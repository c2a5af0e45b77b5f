#include "FolderSummaryView.h"
#include "FolderSummary.h"
#include "SheetParts.h"
#include <WrappingLabel.h>

#include <FileSyncBridge.h>
#include <NotSyncedNotice.h>

#include <Project.h>

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace velkari {

namespace {

// The coloured box behind a warning: a faint fill and a faint inner border.
class WarningBox : public QWidget
{
public:
    explicit WarningBox(SemanticColor color) : color_(color) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor ink = Theme::color(color_, palette());
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QColor fill = ink;
        fill.setAlphaF(0.1);
        QColor border = ink;
        border.setAlphaF(0.3);
        painter.setPen(QPen(border, 1));
        painter.setBrush(fill);
        painter.drawRoundedRect(box, 8, 8);
    }

private:
    SemanticColor color_;
};

// The warnings in one box: the symbol and one line for each, which a file name never widens; a line cut short is
// whole in `toolTip` on hover. The sheet has room for the figures and one box, so the warnings share it. A screen
// reader reads every line in full.
QWidget *warningBox(SemanticColor color, const QStringList &lines, const QString &toolTip)
{
    auto *box = new WarningBox(color);
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(8);
    row->addWidget(SheetParts::symbol(QStringLiteral("exclamationmark.triangle.fill"), 16, color), 0, Qt::AlignTop);
    auto *column = new QVBoxLayout;
    column->setSpacing(4);
    for (const QString &line : lines) {
        auto *message = new WrappingLabel;
        message->setText(line);
        message->setFont(Theme::font(TextStyle::callout));
        message->setMaximumLineCount(1);
        column->addWidget(message);
    }
    row->addLayout(column, 1);
    box->setAccessibleName(lines.join(QLatin1Char('\n')));
    box->setToolTip(toolTip);
    return box;
}

// The figures keep their width from one folder to the next: digits all of one width. Most sans fonts draw them so
// already; with one that does not, the desktop's fixed-pitch font takes over at the same size and weight.
QFont withMonospacedDigits(const QFont &font)
{
    const QFontMetricsF metrics(font);
    const qreal zero = metrics.horizontalAdvance(QLatin1Char('0'));
    for (char digit = '1'; digit <= '9'; ++digit) {
        if (!qFuzzyCompare(metrics.horizontalAdvance(QLatin1Char(digit)), zero)) {
            QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            fixed.setPixelSize(font.pixelSize());
            fixed.setWeight(font.weight());
            return fixed;
        }
    }
    return font;
}

QWidget *statItem(const QString &value, const QString &label, QLabel **valueLabel)
{
    auto *item = new QWidget;
    auto *layout = new QVBoxLayout(item);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto *valueText = SheetParts::text(value, TextStyle::title2, SemanticColor::primary, QFont::Bold);
    valueText->setFont(withMonospacedDigits(valueText->font()));
    layout->addWidget(valueText, 0, Qt::AlignHCenter);
    layout->addWidget(SheetParts::text(label, TextStyle::caption, SemanticColor::secondary), 0, Qt::AlignHCenter);
    item->setAccessibleName(label + QStringLiteral(": ") + value);
    *valueLabel = valueText;
    return item;
}

} // namespace

QString FolderSummaryView::formatCount(qint64 count)
{
    return QLocale().toString(count);
}

FolderSummaryView::FolderSummaryView(const ProjectManager::FolderScanResult &scanResult, std::function<void()> onBack,
                                     std::function<void()> onConfirm, QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(20);

    auto *header = new QVBoxLayout;
    header->setSpacing(8);
    header->addWidget(SheetParts::symbol(QStringLiteral("folder.fill"), 36, SemanticColor::secondary), 0,
                      Qt::AlignHCenter);
    // A name without spaces wraps too, inside its words: it is never cut off at the sheet's edges.
    auto *name = new WrappingLabel;
    name->setText(scanResult.folderName);
    name->setFont(Theme::font(TextStyle::headline, QFont::Normal));
    QPalette namePalette = name->palette();
    namePalette.setColor(QPalette::WindowText, Theme::color(SemanticColor::primary, namePalette));
    name->setPalette(namePalette);
    name->setAlignment(Qt::AlignHCenter);
    header->addWidget(name);
    auto *path = new SheetParts::MiddleElidedLabel(scanResult.folderPath);
    path->setFont(Theme::font(TextStyle::caption));
    QPalette pathPalette = path->palette();
    pathPalette.setColor(QPalette::WindowText, Theme::color(SemanticColor::tertiary, pathPalette));
    path->setPalette(pathPalette);
    path->setAlignment(Qt::AlignHCenter);
    header->addWidget(path);
    layout->addLayout(header);

    // The figures are those of what will sync: a file too large to sync is named below instead.
    const FolderSummary summary = FolderSummary::of(scanResult, FileSyncBridge::maxFileSyncSize);
    auto *stats = new QHBoxLayout;
    stats->setSpacing(32);
    stats->addStretch();
    stats->addWidget(statItem(formatCount(summary.fileCount), QStringLiteral("Files"), &count_));
    stats->addWidget(statItem(formattedByteCount(summary.totalSizeBytes), QStringLiteral("Size"), &size_));
    stats->addStretch();
    layout->addLayout(stats);

    QStringList warnings;
    largeWarning_ = scanResult.isLarge;
    if (largeWarning_)
        warnings << QString::fromLatin1(largeFolderText);
    notSyncedText_ = summary.notSyncedText;
    if (!notSyncedText_.isEmpty())
        warnings << notSyncedText_;
    // Said as the project's notice will say it once it syncs.
    const QString unsupportedNames = NotSyncedNotice::text(scanResult.unsupportedNames);
    if (!unsupportedNames.isEmpty())
        warnings << unsupportedNames;
    if (!warnings.isEmpty()) {
        const bool notSynced = !notSyncedText_.isEmpty() || !unsupportedNames.isEmpty();
        warning_ = warningBox(notSynced ? SemanticColor::orange : SemanticColor::yellow, warnings,
                              NotSyncedNotice::list(scanResult.tooLarge + scanResult.unsupportedNames));
        layout->addWidget(warning_);
    }

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 4, 0, 0);
    buttons->setSpacing(10);
    back_ = SheetParts::button(QStringLiteral("Back"));
    add_ = SheetParts::button(QStringLiteral("Add Project"), SemanticColor::accent);
    // Return presses "Add Project" through the dialog's default button.
    add_->setDefault(true);
    buttons->addWidget(back_);
    buttons->addWidget(add_);
    layout->addLayout(buttons);
    // Top-aligned in whatever height the sheet gives it: the room left over goes below the buttons, not between
    // a figure and its label.
    layout->addStretch(1);

    connect(back_, &QPushButton::clicked, this, [onBack] {
        if (onBack)
            onBack();
    });
    connect(add_, &QPushButton::clicked, this, [onConfirm] {
        if (onConfirm)
            onConfirm();
    });
}

QString FolderSummaryView::countText() const
{
    return count_->text();
}

QString FolderSummaryView::sizeText() const
{
    return size_->text();
}

} // namespace velkari
