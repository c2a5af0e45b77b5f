/*
 * Builds the mini status card: a header with a close button over a list of active projects, each a
 * MiniProjectRow holding the name, a MiniStatusLine (health dot, label, optional last edit) and
 * optional marker, avatars and pin. bindServices attaches a TrayObserver whose change signal calls
 * refresh, which passes the visible projects and the connected room IDs through activeProjects and
 * miniRows into setRows. setRows rebuilds every row and remembers each project's label by ID, so a
 * row rebuilt with a different label animates from the old one. Beyond rowsWithoutScrolling rows
 * the list moves into a fixed-height scroll area; the card fixes its size to its content and
 * reports it through contentSizeChanged.
 */
#include "MiniPlayerView.h"

#include "RelativeTime.h"
#include "TrayObserver.h"
#include "TrayWidgets.h"

#include <Icons.h>
#include <PresenceAvatarStack.h>
#include <SyncManager.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace velkari {

namespace {

// Separates the label from the last-edit text; measured and painted on its own, in a fainter
// colour than both.
const QString tilde = QStringLiteral("~");

// A plain button that is its symbol alone.
class SymbolButton : public QAbstractButton
{
public:
    SymbolButton(const QString &symbol, int size, SemanticColor color, QWidget *parent = nullptr)
        : QAbstractButton(parent), m_symbol(symbol), m_size(size), m_color(color)
    {
        // NoFocus keeps a click on the symbol from taking keyboard focus from the rest of the
        // card.
        setCursor(Qt::ArrowCursor);
        setFocusPolicy(Qt::NoFocus);
    }
    QSize sizeHint() const override { return {m_size, m_size}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        QColor color = Theme::color(m_color, palette());
        // Pressed, the symbol turns to the secondary colour as feedback.
        if (isDown())
            color = Theme::color(SemanticColor::secondary, palette());
        const QPixmap symbol = Icons::pixmap(m_symbol, m_size, color, devicePixelRatioF());
        painter.drawPixmap((width() - m_size) / 2, (height() - m_size) / 2, symbol);
    }

private:
    QString m_symbol;
    int m_size;
    SemanticColor m_color;
};

QFont caption2()
{
    return Theme::font(TextStyle::caption2);
}

} // namespace

MiniStatusLine::MiniStatusLine(SyncHealth health, int failedCount, const QString &lastEditText, int availableWidth,
                               QWidget *parent)
    : QWidget(parent), m_health(health), m_label(Theme::healthStyle(health, failedCount).label),
      m_lastEdit(lastEditText)
{
    setFont(caption2());
    // Clicks and hover pass through the line to its row.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Two lines only when there is a last edit and one line would not fit: a one-line width of 190
    // in 170 available pixels puts the last edit on a second line.
    m_twoLines = !m_lastEdit.isEmpty() && oneLineWidth() > availableWidth;
    // The accessible name joins the two parts as they are laid out: a newline or " ~ ".
    setAccessibleName(text());
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QString MiniStatusLine::text() const
{
    if (m_lastEdit.isEmpty())
        return m_label;
    return m_twoLines ? m_label + QLatin1Char('\n') + m_lastEdit : m_label + QStringLiteral(" ~ ") + m_lastEdit;
}

void MiniStatusLine::transitionFrom(const QString &previous)
{
    // An unchanged label gets no animation.
    if (previous == m_label)
        return;
    m_previousLabel = previous;
    // Parented to the line, the animation dies with it; DeleteWhenStopped frees it once it ends.
    auto *animation = new QVariantAnimation(this);
    animation->setDuration(transitionMs);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        // Each eased step stores the progress and repaints.
        m_progress = value.toReal();
        update();
    });
    connect(animation, &QVariantAnimation::finished, this, [this] {
        // Set to exactly 1 so painting leaves the animated branch even if the last value fell
        // short.
        m_progress = 1.0;
        update();
    });
    m_transition = animation;
    // Starts at 0 so the first paint shows only the old label.
    m_progress = 0.0;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

int MiniStatusLine::badgeWidth() const
{
    // Dot, gap, label and one more pixel.
    return dotSize + spacing + fontMetrics().horizontalAdvance(m_label) + 1;
}

int MiniStatusLine::oneLineWidth() const
{
    // The tilde with a gap on each side and the last edit, plus one pixel, follow the badge.
    int total = badgeWidth();
    if (!m_lastEdit.isEmpty())
        total += spacing + fontMetrics().horizontalAdvance(tilde) + spacing +
                 fontMetrics().horizontalAdvance(m_lastEdit) + 1;
    return total;
}

QSize MiniStatusLine::sizeHint() const
{
    const int line = fontMetrics().height();
    if (m_twoLines)
        return {std::max(badgeWidth(), fontMetrics().horizontalAdvance(m_lastEdit) + 1), 2 * line + lineSpacing};
    return {oneLineWidth(), line};
}

void MiniStatusLine::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int line = fontMetrics().height();
    const QPalette &pal = palette();

    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::color(Theme::healthStyle(m_health).color, pal));
    // The dot is centred on the first line whatever the line count.
    painter.drawEllipse(QRectF(0, (line - dotSize) / 2.0, dotSize, dotSize));

    const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
    painter.setPen(Theme::color(SemanticColor::secondary, pal));
    int x = dotSize + spacing;
    if (m_progress < 1.0) {
        // The old label fades out upward while the new one fades in from below.
        const int shift = qRound(line * 0.3 * (1.0 - m_progress));
        painter.setOpacity(1.0 - m_progress);
        painter.drawText(QRect(x, shift - qRound(line * 0.3), width() - x, line), flags, m_previousLabel);
        painter.setOpacity(m_progress);
        painter.drawText(QRect(x, shift, width() - x, line), flags, m_label);
        painter.setOpacity(1.0);
    } else {
        painter.drawText(QRect(x, 0, width() - x, line), flags, m_label);
    }
    // Without a last edit nothing follows the label.
    if (m_lastEdit.isEmpty())
        return;
    if (m_twoLines) {
        // The second line starts at the left edge and is elided to the full width.
        const QString shown = fontMetrics().elidedText(m_lastEdit, Qt::ElideRight, width());
        painter.drawText(QRect(0, line + lineSpacing, width(), line), flags, shown);
        return;
    }
    // One line: the tilde follows the badge after a gap, in the faintest colour.
    x = badgeWidth() + spacing;
    painter.setPen(Theme::color(SemanticColor::quaternary, pal));
    painter.drawText(QRect(x, 0, width() - x, line), flags, tilde);
    x += fontMetrics().horizontalAdvance(tilde) + spacing;
    painter.setPen(Theme::color(SemanticColor::secondary, pal));
    // The last edit gets what is left of the width and is elided at its end.
    painter.drawText(QRect(x, 0, width() - x, line), flags,
                     fontMetrics().elidedText(m_lastEdit, Qt::ElideRight, width() - x));
}

MiniProjectRow::MiniProjectRow(const MiniRowData &row, const QDateTime &now, int width, QWidget *parent)
    : QWidget(parent), m_id(row.id), m_pinned(row.isPinned)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(horizontalPadding, verticalPadding, horizontalPadding, verticalPadding);
    layout->setSpacing(spacing);

    // What the trailing items leave for the name and the status line.
    int available = width - 2 * horizontalPadding;
    // Pin and unsynced marker share this size, from the smallest caption style.
    const int pinSize = Theme::pixelSize(TextStyle::caption2);
    if (!row.peers.isEmpty()) {
        m_avatars = new PresenceAvatarStack({}, maxAvatars, avatarDiameter);
        // The stack's clock is fixed to the row's `now`, so avatars and the relative time agree on
        // one instant.
        m_avatars->setClock([now] { return now; });
        m_avatars->setPeers(row.peers);
        // Every trailing item takes its width and one gap from what the status line may use.
        available -= m_avatars->sizeHint().width() + spacing;
    }
    if (m_pinned)
        available -= pinSize + spacing;
    if (!row.notSynced.isEmpty()) {
        m_marker = velkari::notSyncedMarker(row.notSynced, pinSize);
        available -= pinSize + spacing;
    }

    auto *column = new QVBoxLayout;
    column->setSpacing(2);
    column->setContentsMargins(0, 0, 0, 0);
    m_name = new ElidedText(row.name, Theme::font(TextStyle::callout, QFont::Medium), SemanticColor::primary);
    column->addWidget(m_name);
    // The name may be elided; the row, not the text, takes the pointer.
    setToolTip(row.name);
    // Without a local edit time the text is empty and the status line stays on one line.
    const QString lastEdit =
        row.lastLocalEditAt ? QStringLiteral("Last Edit: ") + relativeTimeString(*row.lastLocalEditAt, now) : QString();
    m_status = new MiniStatusLine(row.health, row.failedCount, lastEdit, available);
    column->addWidget(m_status);
    layout->addLayout(column, 1);

    // Trailing order from left to right: marker, avatars, pin.
    if (m_marker)
        layout->addWidget(m_marker, 0, Qt::AlignVCenter);
    if (m_avatars)
        layout->addWidget(m_avatars, 0, Qt::AlignVCenter);
    if (m_pinned) {
        // The pin alone tells that the project stays listed while it is not connected.
        auto *pin = new SymbolView(QStringLiteral("pin.fill"), pinSize, SemanticColor::orange);
        pin->setAccessibleName(QStringLiteral("Pinned"));
        layout->addWidget(pin, 0, Qt::AlignVCenter);
    }
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QString MiniProjectRow::name() const
{
    return m_name->text();
}

// The clock defaults to the current time; setClock replaces it, and every setRows reads it once
// for all its rows.
MiniPlayerView::MiniPlayerView(std::function<void()> dismiss, int maxScrollHeight, QWidget *parent)
    : QWidget(parent), m_dismiss(std::move(dismiss)), m_maxScrollHeight(maxScrollHeight),
      m_clock([] { return QDateTime::currentDateTime(); })
{
    // Transparent around the rounded card, which paintEvent fills itself.
    setAttribute(Qt::WA_TranslucentBackground);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(14, 12, 14, 8);
    header->setSpacing(8);
    auto *icon = new QLabel;
    icon->setPixmap(menuBarIconPixmap(12, Theme::color(SemanticColor::secondary, palette()), devicePixelRatioF()));
    icon->setFixedSize(12, 12);
    header->addWidget(icon);
    auto *title = new QLabel(QStringLiteral("Velkari"));
    title->setTextFormat(Qt::PlainText);
    title->setFont(Theme::font(TextStyle::headline));
    header->addWidget(title);
    header->addStretch(1);
    m_close = new SymbolButton(QStringLiteral("xmark.circle.fill"), Theme::pixelSize(TextStyle::caption),
                               SemanticColor::tertiary);
    m_close->setAccessibleName(QStringLiteral("Close"));
    // A close with no dismiss function does nothing.
    connect(m_close, &QAbstractButton::clicked, this, [this] {
        if (m_dismiss)
            m_dismiss();
    });
    header->addWidget(m_close);
    m_layout->addLayout(header);
    m_layout->addWidget(new Divider);
    // Starts in the "No active projects" state until bindServices runs.
    setRows({});
}

MiniPlayerView::~MiniPlayerView() = default;

void MiniPlayerView::bindServices(const Services &services)
{
    // Rebinding deletes the previous observer and its connection, so only one observer calls
    // refresh.
    delete m_observer;
    m_observer = new TrayObserver(services, this);
    connect(m_observer, &TrayObserver::changed, this, &MiniPlayerView::refresh);
    refresh();
}

void MiniPlayerView::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
}

void MiniPlayerView::refresh()
{
    if (!m_observer)
        return;
    const SyncManager *sync = m_observer->services().syncManager;
    const QList<Project *> visible = visibleProjectsByName(m_observer->storeProjects(), m_observer->signedInUserID());
    // Without a sync manager no project counts as connected.
    const QList<QUuid> connected = sync ? sync->connectedProjectIDs() : QList<QUuid>();
    setRows(miniRows(activeProjects(visible, connected), sync));
}

void MiniPlayerView::setRows(const QList<MiniRowData> &rows)
{
    // Deleting the list widget deletes its rows, its scroll area or empty state with it; every
    // pointer to them is reset below.
    if (m_list) {
        m_layout->removeWidget(m_list);
        delete m_list;
    }
    m_list = nullptr;
    m_scroll = nullptr;
    m_empty = nullptr;
    m_rows.clear();
    const QDateTime now = m_clock();
    // Takes the old labels and leaves the map empty, so only projects in the new list are
    // remembered.
    const QHash<QUuid, QString> previousLabels = std::exchange(m_labels, {});

    if (rows.isEmpty()) {
        m_empty = new QWidget;
        auto *layout = new QVBoxLayout(m_empty);
        layout->setContentsMargins(0, 24, 0, 24);
        layout->setSpacing(8);
        layout->addWidget(
            new SymbolView(QStringLiteral("moon.zzz"), Theme::pixelSize(TextStyle::title2), SemanticColor::quaternary),
            0, Qt::AlignHCenter);
        auto *text = new QLabel(QStringLiteral("No active projects"));
        text->setTextFormat(Qt::PlainText);
        text->setFont(Theme::font(TextStyle::callout));
        QPalette pal = text->palette();
        pal.setColor(QPalette::WindowText, Theme::color(SemanticColor::secondary, palette()));
        text->setPalette(pal);
        layout->addWidget(text, 0, Qt::AlignHCenter);
        m_list = m_empty;
    } else {
        // A list longer than rowsWithoutScrolling goes into a scroll area.
        const bool scrolls = rows.size() > rowsWithoutScrolling;
        auto *content = new QWidget;
        auto *layout = new QVBoxLayout(content);
        layout->setContentsMargins(0, listPadding, 0, listPadding);
        layout->setSpacing(0);
        int rowWidth = cardWidth;
        // Rows that scroll give up the scrollbar's width, so their trailing items are not drawn
        // under the bar.
        if (scrolls)
            rowWidth -= style()->pixelMetric(QStyle::PM_ScrollBarExtent);
        for (const MiniRowData &row : rows) {
            auto *widget = new MiniProjectRow(row, now, rowWidth);
            m_labels.insert(row.id, widget->statusLine()->label());
            // Only a project present in the previous list animates; a new project appears at once.
            if (const auto previous = previousLabels.constFind(row.id); previous != previousLabels.constEnd())
                widget->statusLine()->transitionFrom(*previous);
            layout->addWidget(widget);
            m_rows.append(widget);
        }
        if (scrolls) {
            m_scroll = new QScrollArea;
            m_scroll->setFrameShape(QFrame::NoFrame);
            m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
            m_scroll->setWidgetResizable(true);
            // The card's own background shows through the list.
            m_scroll->setAutoFillBackground(false);
            m_scroll->setWidget(content);
            m_scroll->viewport()->setAutoFillBackground(false);
            content->setAutoFillBackground(false);
            // A scrolling list is always this tall, however many rows it holds.
            m_scroll->setFixedHeight(m_maxScrollHeight);
            m_list = m_scroll;
        } else {
            m_list = content;
        }
    }
    m_layout->addWidget(m_list);
    // Widgets added to a card already on screen stay hidden until told otherwise.
    m_list->show();
    // Activated so the layout's size hint already counts the new list.
    m_layout->activate();
    // The card is as tall as what it holds and always as wide as the panel.
    setFixedSize(cardWidth, m_layout->sizeHint().height());
}

QList<MiniProjectRow *> MiniPlayerView::rows() const
{
    return m_rows;
}

void MiniPlayerView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by a quarter pixel so the 0.5-pixel outline, which reaches 0.25 to each side of the
    // path, stays inside the widget.
    const QRectF card = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
    QPainterPath shape;
    shape.addRoundedRect(card, cornerRadius, cornerRadius);
    // Nothing blurs what lies behind a window here: the window colour keeps the text legible, the material veil
    // over it gives the card its frosted tone.
    QColor base = palette().color(QPalette::Window);
    // Slightly see-through window colour under the material tint.
    base.setAlphaF(0.94);
    painter.fillPath(shape, base);
    painter.fillPath(shape, Theme::materialColor(Material::ultraThin, palette()));
    painter.setPen(QPen(Theme::color(SemanticColor::quaternary, palette()), 0.5));
    painter.drawPath(shape);
}

void MiniPlayerView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Reports every size change, including those from setFixedSize in setRows.
    emit contentSizeChanged(size());
}

} // namespace velkari
