#pragma once

#include "ConnectionStatus.h"

#include <QWidget>

namespace velkari {

// The state of a project's room as a coloured dot, with the caption beside it when `showLabel` is on. The
// caption is always the badge's accessible name, shown or not. An error's message comes from elsewhere: it is
// drawn as plain text on one line, elided to the badge's width. While the project's folder is missing, the badge
// says that instead (see projectBadgeStyle).
class ConnectionStatusBadge : public QWidget
{
    Q_OBJECT
public:
    ConnectionStatusBadge(const ConnectionStatus &status, bool showLabel, qreal size, QWidget *parent = nullptr);

    const ConnectionStatus &status() const { return m_status; }
    void setStatus(const ConnectionStatus &status);
    bool isFolderMissing() const { return m_folderMissing; }
    void setFolderMissing(bool missing);
    bool showsLabel() const { return m_showLabel; }
    QString caption() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    static constexpr int spacing = 4;
    // Draws the badge inside `rect` (dot at its left, vertically centred), for delegates.
    static void paint(QPainter &painter, const QRectF &rect, const ConnectionStatus &status, bool showLabel, qreal size,
                      const QPalette &palette, const QFont &captionFont, bool folderMissing = false);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ConnectionStatus m_status;
    bool m_folderMissing = false;
    bool m_showLabel;
    qreal m_size;
};

} // namespace velkari
