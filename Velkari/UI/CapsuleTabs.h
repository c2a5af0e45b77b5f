#pragma once

#include <QRectF>
#include <QTabBar>
#include <QWidget>

class QVariantAnimation;

namespace velkari {

// The tab strip the tab bar draws: each tab a label of symbol and title in a capsule, the current one on an
// accent highlight that slides from tab to tab.
class CapsuleTabBar : public QTabBar
{
    Q_OBJECT
public:
    explicit CapsuleTabBar(QWidget *parent = nullptr);

    // Adds a tab showing the symbol before the title.
    int addSymbolTab(const QString &symbol, const QString &title);

    static constexpr int spacing = 4;
    static constexpr int horizontalPadding = 14;
    static constexpr int verticalPadding = 7;
    static constexpr int iconSpacing = 5;

protected:
    QSize tabSizeHint(int index) const override;
    QSize minimumTabSizeHint(int index) const override { return tabSizeHint(index); }
    void paintEvent(QPaintEvent *event) override;

private:
    QRectF capsuleRect(int index) const;
    QFont tabFont(bool current) const;

    QVariantAnimation *m_slide;
    QRectF m_highlight;
};

// A row of capsule tabs on a translucent capsule with 4 of padding, as the forms' mode switches are drawn. The
// tabs are a real tab bar, so screen readers and keyboards reach them as tabs.
class CapsuleTabs : public QWidget
{
    Q_OBJECT
public:
    explicit CapsuleTabs(QWidget *parent = nullptr);

    CapsuleTabBar *tabBar() const { return m_bar; }

    static constexpr int padding = 4;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    CapsuleTabBar *m_bar;
};

} // namespace velkari
