/*
 * Draws a tab bar where each tab is a symbol plus a title, set in a rounded capsule, and a
 * translucent accent pill slides to the current tab. m_highlight holds the pill's rect. The
 * currentChanged handler sets it or animates it, the animation's valueChanged writes every frame
 * into it, and paintEvent re-syncs it whenever no animation is running. Each tab's symbol name is
 * stored as tab data and turned into a tinted pixmap at paint time. CapsuleTabs wraps the bar in a
 * padded, pill-shaped material background.
 */
#include "CapsuleTabs.h"

#include "Icons.h"
#include "Theme.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QPainter>
#include <QVariantAnimation>

namespace velkari {

namespace {

constexpr int symbolSize = 14;

} // namespace

CapsuleTabBar::CapsuleTabBar(QWidget *parent) : QTabBar(parent), m_slide(new QVariantAnimation(this))
{
    // These settings keep every tab at exactly its tabSizeHint width, with no scroll buttons or
    // elided text.
    setDrawBase(false);
    setExpanding(false);
    setDocumentMode(true);
    setUsesScrollButtons(false);
    setElideMode(Qt::ElideNone);
    setFont(Theme::font(TextStyle::callout));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);

    m_slide->setDuration(300);
    m_slide->setEasingCurve(QEasingCurve::OutCubic);
    // The animation interpolates QRectF values, so each frame becomes the new highlight rect.
    connect(m_slide, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_highlight = value.toRectF();
        update();
    });
    connect(this, &QTabBar::currentChanged, this, [this](int index) {
        const QRectF target = capsuleRect(index);
        // On the first selection, or while hidden, the highlight jumps straight to the target
        // instead of sliding from a stale or empty rect.
        if (m_highlight.isNull() || !isVisible()) {
            m_highlight = target;
            update();
            return;
        }
        // Stopping first lets a new slide start from wherever the previous one had reached.
        m_slide->stop();
        m_slide->setStartValue(m_highlight);
        m_slide->setEndValue(target);
        m_slide->start();
    });
}

int CapsuleTabBar::addSymbolTab(const QString &symbol, const QString &title)
{
    const int index = addTab(title);
    // The symbol name is kept as tab data and read back by paintEvent for Icons::pixmap.
    setTabData(index, symbol);
    setTabToolTip(index, QString());
    return index;
}

QFont CapsuleTabBar::tabFont(bool current) const
{
    return Theme::font(TextStyle::callout, current ? QFont::Medium : QFont::Normal);
}

QSize CapsuleTabBar::tabSizeHint(int index) const
{
    // Sized for the medium weight, so a tab does not change width when it becomes current.
    const QFontMetrics metrics(tabFont(true));
    const int content = symbolSize + iconSpacing + metrics.horizontalAdvance(tabText(index));
    const int height = qMax(symbolSize, metrics.height()) + 2 * verticalPadding;
    // The gap to the next tab lies inside each tab's rect except the last one's, and capsuleRect
    // trims it off again.
    const int trailing = index < count() - 1 ? spacing : 0;
    return {content + 2 * horizontalPadding + trailing, height};
}

QRectF CapsuleTabBar::capsuleRect(int index) const
{
    // An out-of-range index, including -1 when there are no tabs, gives a null rect.
    if (index < 0 || index >= count())
        return {};
    QRectF rect = tabRect(index);
    // If spacing were 8, a tab spanning x 0 to 80 would get a capsule ending at 73.
    if (index < count() - 1)
        rect.setRight(rect.right() - spacing + 1);
    return rect;
}

void CapsuleTabBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette &pal = palette();

    if (currentIndex() >= 0) {
        // Outside a slide the highlight follows the current capsule, so a relayout or resize
        // cannot leave it misplaced.
        if (m_highlight.isNull() || m_slide->state() != QAbstractAnimation::Running)
            m_highlight = capsuleRect(currentIndex());
        QColor accent = Theme::color(SemanticColor::accent, pal);
        accent.setAlphaF(0.3);
        painter.setPen(Qt::NoPen);
        painter.setBrush(accent);
        // A radius of half the height turns the rect into a pill with round ends.
        const qreal radius = m_highlight.height() / 2;
        painter.drawRoundedRect(m_highlight, radius, radius);
    }

    for (int i = 0; i < count(); ++i) {
        const bool current = i == currentIndex();
        const QRectF capsule = capsuleRect(i);
        const QColor ink = Theme::color(current ? SemanticColor::primary : SemanticColor::secondary, pal);
        const QFont font = tabFont(current);
        const QFontMetrics metrics(font);
        const int textWidth = metrics.horizontalAdvance(tabText(i));
        const qreal contentWidth = symbolSize + iconSpacing + textWidth;
        // This centres the symbol and text together as one group inside the capsule.
        qreal x = capsule.left() + (capsule.width() - contentWidth) / 2;
        const QPixmap icon = Icons::pixmap(tabData(i).toString(), symbolSize, ink, devicePixelRatioF());
        // A symbol that yields no pixmap is skipped, but x still advances, so the text keeps its
        // place.
        if (!icon.isNull())
            painter.drawPixmap(QPointF(x, capsule.center().y() - symbolSize / 2.0), icon);
        x += symbolSize + iconSpacing;
        painter.setFont(font);
        painter.setPen(ink);
        painter.drawText(QRectF(x, capsule.top(), textWidth + 1, capsule.height()),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, tabText(i));
        // The focus ring is drawn only on the current tab, and only while the bar has keyboard
        // focus.
        if (current && hasFocus()) {
            QPen focus(Theme::color(SemanticColor::accent, pal), 1.5);
            painter.setPen(focus);
            painter.setBrush(Qt::NoBrush);
            const QRectF ring = capsule.adjusted(1, 1, -1, -1);
            painter.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
        }
    }
}

CapsuleTabs::CapsuleTabs(QWidget *parent) : QWidget(parent), m_bar(new CapsuleTabBar(this))
{
    auto *layout = new QHBoxLayout(this);
    // The margins leave a band of the capsule background visible around the tabs.
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(0);
    layout->addWidget(m_bar);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void CapsuleTabs::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::materialColor(Material::regular, palette()));
    const QRectF capsule(rect());
    painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
}

} // namespace velkari
