#pragma once

#include <QStyledItemDelegate>

namespace velkari {

// One project of the sidebar: the folder symbol (blue while its room is connected), the name, the file count when
// there are files, a warning marker while files of it are not synced (its notice shows on hover), and the room's
// status dot at the trailing edge (the folder's state while it is missing). Drawn by the list's delegate.
class ProjectRowView : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

    // Where the marker of files not synced is drawn in a row's rectangle.
    static QRect markerRect(const QRect &row);

    static constexpr int spacing = 8;
    static constexpr int verticalPadding = 2;
    static constexpr int symbolSize = 14;
    static constexpr qreal badgeSize = 6;
    static constexpr int markerSize = 12;
};

} // namespace velkari
