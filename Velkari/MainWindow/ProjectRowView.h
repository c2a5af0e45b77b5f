#pragma once

#include <QStyledItemDelegate>

namespace velkari {

// One project of the sidebar: the folder symbol (blue while its room is connected), the name, the file count when
// there are files, and the room's status dot at the trailing edge. Drawn by the list's delegate.
class ProjectRowView : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    static constexpr int spacing = 8;
    static constexpr int verticalPadding = 2;
    static constexpr int symbolSize = 14;
    static constexpr qreal badgeSize = 6;
};

} // namespace velkari
