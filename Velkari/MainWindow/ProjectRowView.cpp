/*
 * Draws each sidebar row from the model's roles and sizes it. sizeHint, markerRect and paint use
 * the same paddings and sizes, so the marker's hover area in helpEvent is exactly where paint
 * draws it. A row grows by a caption line only when its file count is above zero, and the warning
 * marker takes room only while the not-synced notice is non-empty. Everything is read through the
 * index's data, so the delegate holds no per-row state.
 */
#include "ProjectRowView.h"
#include "ProjectListModel.h"

#include <ConnectionStatusBadge.h>
#include <Icons.h>
#include <Theme.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

namespace velkari {

namespace {

// Padding at each side of the row; it is used only in this file.
constexpr int horizontalPadding = 8;

} // namespace

QSize ProjectRowView::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    Q_UNUSED(option);
    // The row height is the name line, plus a 1 px gap and a caption line when there are files,
    // and never less than the symbol. With a body line of 16 and a caption line of 13 this gives
    // 30, and after the padding below it gives 40.
    const int nameHeight = QFontMetrics(Theme::font(TextStyle::body)).height();
    int height = nameHeight;
    if (index.data(ProjectListModel::FileCountRole).toLongLong() > 0)
        height += 1 + QFontMetrics(Theme::font(TextStyle::caption2)).height();
    height = qMax(height, symbolSize);
    // The list gives every row its whole width and the name is elided to it: the width asked for is only what the
    // symbol, a few letters and the dot need, so that no name widens the list or gives it a horizontal scroll bar.
    int width = 2 * horizontalPadding + symbolSize + spacing +
                QFontMetrics(Theme::font(TextStyle::body)).averageCharWidth() * 3 + spacing + int(badgeSize);
    if (!index.data(ProjectListModel::NotSyncedRole).toString().isEmpty())
        width += markerSize + spacing;
    // Two vertical paddings of 2 plus 6 more pixels surround the text block.
    return {width, height + 2 * verticalPadding + 6};
}

QRect ProjectRowView::markerRect(const QRect &row)
{
    // The marker sits one spacing left of the status dot and is centred vertically. The +1 puts
    // its right edge exactly on `right`, since QRect::right() is left + width - 1.
    const QRect area = row.adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding);
    const int right = area.right() - int(badgeSize) - spacing;
    return {right - markerSize + 1, area.center().y() - markerSize / 2, markerSize, markerSize};
}

bool ProjectRowView::helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                               const QModelIndex &index)
{
    // Over the marker, its notice; elsewhere the row's tooltip (the whole name).
    const QString notice = index.data(ProjectListModel::NotSyncedRole).toString();
    // Only tooltip events are handled here, and only over the marker while a notice exists; every
    // other help event goes to the base class.
    if (event->type() == QEvent::ToolTip && !notice.isEmpty() && markerRect(option.rect).contains(event->pos())) {
        QToolTip::showText(event->globalPos(), notice, view);
        // Returning true marks the event as handled, so the base class does not replace the notice
        // with the name tooltip.
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

void ProjectRowView::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // The copy has its text and icon cleared, so the style draws only the background, selection
    // and focus; the name and symbol are drawn by hand below.
    QStyleOptionViewItem base = option;
    initStyleOption(&base, index);
    base.text.clear();
    base.icon = QIcon();
    const QWidget *widget = option.widget;
    // Without a widget the application's style draws the panel.
    QStyle *style = widget ? widget->style() : QApplication::style();
    // The selection highlight and focus come from the style, as every list draws them.
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &base, painter, widget);

    const auto status = index.data(ProjectListModel::StatusRole).value<ConnectionStatus>();
    const QString name = index.data(Qt::DisplayRole).toString();
    const qint64 files = index.data(ProjectListModel::FileCountRole).toLongLong();
    const QPalette &palette = option.palette;
    const bool selected = option.state & QStyle::State_Selected;

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect area = option.rect.adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding);
    int x = area.left();

    const bool folderMissing = index.data(ProjectListModel::FolderMissingRole).toBool();
    // The symbol is blue only while the room is connected and the folder exists; otherwise it is
    // secondary grey.
    const QColor symbolColor = status.isConnected() && !folderMissing ? Theme::color(SemanticColor::blue, palette)
                                                                      : Theme::color(SemanticColor::secondary, palette);
    const QPixmap folder = Icons::pixmap(QStringLiteral("folder.fill"), symbolSize, symbolColor,
                                         painter->device() ? painter->device()->devicePixelRatioF() : 1.0);
    painter->drawPixmap(QRect(x, area.center().y() - symbolSize / 2, symbolSize, symbolSize), folder);
    x += symbolSize + spacing;

    const int badgeWidth = int(badgeSize);
    const bool notSynced = !index.data(ProjectListModel::NotSyncedRole).toString().isEmpty();
    // The space kept clear at the trailing edge is the dot plus one spacing, and the marker plus
    // another spacing while a notice exists. The name is elided to whatever width is left.
    const int trailing = spacing + badgeWidth + (notSynced ? markerSize + spacing : 0);
    const QRect textArea(x, area.top(), area.right() - x - trailing, area.height());
    const QFont nameFont = Theme::font(TextStyle::body);
    const QFont captionFont = Theme::font(TextStyle::caption2);
    const QFontMetrics nameMetrics(nameFont);
    const QFontMetrics captionMetrics(captionFont);
    const QString countText = ProjectListModel::fileCountText(files);
    // The name and caption are centred as one block. With a name line of 16, the gap of 1 and a
    // caption line of 13, the block is 30 high and starts 15 above the centre.
    const int blockHeight = nameMetrics.height() + (countText.isEmpty() ? 0 : 1 + captionMetrics.height());
    int y = area.center().y() - blockHeight / 2;

    // Names come from other people too: drawn as plain text on one line, elided to the row.
    painter->setFont(nameFont);
    painter->setPen(selected ? palette.color(QPalette::HighlightedText)
                             : Theme::color(SemanticColor::primary, palette));
    painter->drawText(QRect(textArea.left(), y, textArea.width(), nameMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      nameMetrics.elidedText(name, Qt::ElideRight, textArea.width()));
    // This 1 px gap matches the one sizeHint counts.
    y += nameMetrics.height() + 1;
    if (!countText.isEmpty()) {
        painter->setFont(captionFont);
        QColor caption = Theme::color(SemanticColor::tertiary, palette);
        if (selected) {
            caption = palette.color(QPalette::HighlightedText);
            // Over the highlight the caption uses the highlighted text colour at 75% opacity, so
            // it stays quieter than the name.
            caption.setAlphaF(0.75);
        }
        painter->setPen(caption);
        painter->drawText(QRect(textArea.left(), y, textArea.width(), captionMetrics.height()),
                          Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, countText);
    }

    if (notSynced) {
        const QPixmap marker = Icons::pixmap(QStringLiteral("exclamationmark.triangle.fill"), markerSize,
                                             Theme::color(SemanticColor::orange, palette),
                                             painter->device() ? painter->device()->devicePixelRatioF() : 1.0);
        // Drawing through markerRect keeps the picture and the hover area of helpEvent in one
        // place.
        painter->drawPixmap(markerRect(option.rect), marker);
    }
    const QRectF badge(area.right() - badgeSize, area.center().y() - badgeSize / 2, badgeSize, badgeSize);
    ConnectionStatusBadge::paint(*painter, badge, status, false, badgeSize, palette, captionFont, folderMissing);
    // Restores the font, pen and antialiasing from before the row was drawn, so the view's later
    // painting is not affected.
    painter->restore();
}

} // namespace velkari
