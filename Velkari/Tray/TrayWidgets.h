#pragma once

#include <Theme.h>

#include <QWidget>

namespace velkari {

// A hairline across the popup or the panel.
class Divider : public QWidget
{
    Q_OBJECT
public:
    explicit Divider(QWidget *parent = nullptr);
    QSize sizeHint() const override { return {0, 1}; }

protected:
    void paintEvent(QPaintEvent *event) override;
};

// One line of plain text in a text style and colour, elided at its right end when narrower than the text. Names
// come from other people and other machines: they are never read as markup and never widen what holds them.
class ElidedText : public QWidget
{
    Q_OBJECT
public:
    ElidedText(const QString &text, TextStyle style, SemanticColor color, QWidget *parent = nullptr);
    ElidedText(const QString &text, const QFont &font, SemanticColor color, QWidget *parent = nullptr);

    QString text() const { return m_text; }
    // The text as drawn at the current width.
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    SemanticColor m_color;
};

// A system symbol drawn in one colour, `size` points square.
class SymbolView : public QWidget
{
    Q_OBJECT
public:
    SymbolView(const QString &symbol, int size, SemanticColor color, QWidget *parent = nullptr);
    QString symbol() const { return m_symbol; }
    QSize sizeHint() const override { return {m_size, m_size}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    int m_size;
    SemanticColor m_color;
};

// The warning beside a project whose files are not all synced, `size` points square: the notice of those files
// (see NotSyncedNotice) is its tooltip and its accessible name.
SymbolView *notSyncedMarker(const QString &notice, int size);

// The application's own mark for the tray and the panel's header, in one colour.
QPixmap menuBarIconPixmap(int size, const QColor &color, qreal devicePixelRatio = 1.0);

} // namespace velkari
