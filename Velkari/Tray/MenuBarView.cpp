/*
 * Builds the tray popup's contents: a title with a status dot, one row per visible project, and
 * three command buttons whose clicks become the view's signals. bindServices creates a
 * TrayObserver whose change signal calls refresh, which gathers each project's room status,
 * missing-folder flag and unsynced files from the sync manager and the file coordinator and hands
 * the rows to setContent. setContent deletes the old row widgets and builds new ones each time.
 * Buttons and rows share one painted rounded highlight, whose opacity comes from their hover and
 * press state.
 */
#include "MenuBarView.h"

#include "TrayObserver.h"
#include "TrayWidgets.h"

#include <ConnectionStatusBadge.h>
#include <Icons.h>
#include <NotSyncedNotice.h>
#include <ProjectFileCoordinator.h>
#include <SyncManager.h>

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace velkari {

namespace {

// Corner radius shared by the highlight and the focus ring.
constexpr qreal highlightRadius = 4;
// Side in pixels of the square each symbol is drawn in; it also sets the least height of a button.
constexpr int symbolFrame = 16;

void paintHighlight(QWidget *widget, qreal opacity)
{
    // Zero opacity paints nothing, leaving the background untouched.
    if (opacity <= 0)
        return;
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = Theme::color(SemanticColor::primary, widget->palette());
    fill.setAlphaF(opacity);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(widget->rect()), highlightRadius, highlightRadius);
}

// The dot beside the title, in the overall status colour.
class StatusDot : public QWidget
{
public:
    // Keeps the address of the view's colour, so update alone repaints it in the current colour;
    // the view owns both the colour and the dot.
    explicit StatusDot(SemanticColor *color) : m_color(color) { setFixedSize(8, 8); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::color(*m_color, palette()));
        painter.drawEllipse(QRectF(rect()));
    }

private:
    SemanticColor *m_color;
};

} // namespace

MenuBarButton::MenuBarButton(const QString &symbol, const QString &title, QWidget *parent)
    : QAbstractButton(parent), m_symbol(symbol)
{
    setText(title);
    setFont(Theme::font(TextStyle::callout));
    // Makes Qt repaint the button when the pointer enters or leaves it.
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize MenuBarButton::sizeHint() const
{
    // Six pixels above and below the taller of symbol and text: with a font 17 high, max(16, 17) +
    // 12 = 29. The width is 12 padding, 16 symbol, 8 gap, the text and 12 padding.
    const int height = std::max(symbolFrame, fontMetrics().height()) + 2 * 6;
    return {12 + symbolFrame + 8 + fontMetrics().horizontalAdvance(text()) + 12, height};
}

qreal MenuBarButton::highlightOpacity() const
{
    // Pressed wins over hovered.
    if (isDown())
        return 0.1;
    return m_hovered ? 0.06 : 0.0;
}

void MenuBarButton::paintEvent(QPaintEvent *)
{
    paintHighlight(this, highlightOpacity());
    QPainter painter(this);
    const QColor primary = Theme::color(SemanticColor::primary, palette());
    const QPixmap symbol = Icons::pixmap(m_symbol, symbolFrame, primary, devicePixelRatioF());
    // Symbol centred vertically: a button 29 high puts it at y = (29 - 16) / 2 = 6.
    painter.drawPixmap(12, (height() - symbolFrame) / 2, symbol);
    painter.setPen(primary);
    const int x = 12 + symbolFrame + 8;
    // The text starts after the symbol and its gap and ends 12 pixels before the right edge.
    painter.drawText(QRect(x, 0, width() - x - 12, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     text());
    if (hasFocus())
        Theme::paintFocusRing(painter, QRectF(rect()).adjusted(1, 1, -1, -1), highlightRadius, palette());
}

void MenuBarButton::enterEvent(QEnterEvent *event)
{
    m_hovered = true;
    // Repaint so the highlight follows the pointer.
    update();
    QAbstractButton::enterEvent(event);
}

void MenuBarButton::leaveEvent(QEvent *event)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

MenuProjectRow::MenuProjectRow(const MenuRowData &row, QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_Hover);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->setSpacing(8);
    layout->addWidget(
        new SymbolView(QStringLiteral("folder.fill"), Theme::pixelSize(TextStyle::caption), SemanticColor::secondary));
    m_name = new ElidedText(row.name, TextStyle::callout, SemanticColor::primary);
    layout->addWidget(m_name, 1);
    // The name may be elided; the row, not the text, takes the pointer.
    setToolTip(row.name);
    // The marker exists only for a project with unsynced files, as notSyncedMarker returns null
    // otherwise.
    if (!row.notSynced.isEmpty()) {
        m_marker = velkari::notSyncedMarker(row.notSynced, Theme::pixelSize(TextStyle::caption));
        layout->addWidget(m_marker);
    }
    m_badge = new ConnectionStatusBadge(row.status, false, 6);
    m_badge->setFolderMissing(row.folderMissing);
    // Added last, so the connection badge sits at the right edge.
    layout->addWidget(m_badge);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QString MenuProjectRow::name() const
{
    return m_name->text();
}

void MenuProjectRow::paintEvent(QPaintEvent *)
{
    // The row paints only the highlight; its children paint themselves over it.
    paintHighlight(this, highlightOpacity());
}

void MenuProjectRow::enterEvent(QEnterEvent *event)
{
    m_hovered = true;
    update();
    QWidget::enterEvent(event);
}

void MenuProjectRow::leaveEvent(QEvent *event)
{
    m_hovered = false;
    update();
    QWidget::leaveEvent(event);
}

MenuBarView::MenuBarView(QWidget *parent) : QWidget(parent)
{
    // Width is fixed; the height follows the rows.
    setFixedWidth(popupWidth);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(12, 8, 12, 8);
    header->setSpacing(8);
    auto *title = new QLabel(QStringLiteral("Velkari"));
    title->setTextFormat(Qt::PlainText);
    title->setFont(Theme::font(TextStyle::headline));
    header->addWidget(title);
    header->addStretch(1);
    // The dot reads m_overall through its address, so setContent only has to update it.
    m_dot = new StatusDot(&m_overall);
    header->addWidget(m_dot, 0, Qt::AlignVCenter);
    layout->addLayout(header);
    layout->addWidget(new Divider);

    m_rowsLayout = new QVBoxLayout;
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(0);
    layout->addLayout(m_rowsLayout);
    layout->addWidget(new Divider);

    m_open = new MenuBarButton(QStringLiteral("macwindow"), QStringLiteral("Open Velkari"));
    m_mini = new MenuBarButton(QStringLiteral("widget.small"), QStringLiteral("Show Mini Status"));
    m_quit = new MenuBarButton(QStringLiteral("power"), QStringLiteral("Quit Velkari"));
    connect(m_open, &QAbstractButton::clicked, this, &MenuBarView::openRequested);
    connect(m_mini, &QAbstractButton::clicked, this, &MenuBarView::toggleMiniStatusRequested);
    connect(m_quit, &QAbstractButton::clicked, this, &MenuBarView::quitRequested);
    layout->addWidget(m_open);
    layout->addWidget(m_mini);
    layout->addWidget(new Divider);
    layout->addWidget(m_quit);
    // Until bindServices runs, the view shows "No projects" under a secondary-coloured dot.
    setContent(SemanticColor::secondary, {});
}

void MenuBarView::bindServices(const Services &services)
{
    // Rebinding deletes the previous observer and its connection, so only one observer ever calls
    // refresh.
    delete m_observer;
    m_observer = new TrayObserver(services, this);
    connect(m_observer, &TrayObserver::changed, this, &MenuBarView::refresh);
    refresh();
}

void MenuBarView::refresh()
{
    // Unbound, a refresh changes nothing and the last content set stays.
    if (!m_observer)
        return;
    const SyncManager *sync = m_observer->services().syncManager;
    const ProjectFileCoordinator *coordinator = m_observer->services().fileCoordinator;
    QList<MenuRowData> rows;
    // Each project visibleProjectsByName returns for the signed-in user becomes one row, in the
    // order returned.
    for (Project *project : visibleProjectsByName(m_observer->storeProjects(), m_observer->signedInUserID())) {
        MenuRowData row;
        row.id = project->id();
        row.name = project->name();
        row.status = roomStatus(sync, project->id());
        // Without a coordinator no folder counts as missing.
        row.folderMissing = coordinator && coordinator->isFolderMissing(project->id());
        // Without a sync manager the unsynced text stays empty, so the row gets no marker.
        if (sync)
            row.notSynced = NotSyncedNotice::text(sync->notSyncedFiles(project->id()));
        rows.append(row);
    }
    // The title dot takes its colour from whether every room is connected.
    setContent(overallStatusColor(allRoomsConnected(sync)), rows);
}

void MenuBarView::setContent(SemanticColor overall, const QList<MenuRowData> &rows)
{
    m_overall = overall;
    m_dot->update();
    // takeAt(0) until the layout is empty: deleting the widget removes it, deleting the item frees
    // the layout entry; the pointers in m_rows die with them, hence the clear below.
    while (QLayoutItem *item = m_rowsLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_rows.clear();
    m_noProjects = nullptr;
    if (rows.isEmpty()) {
        auto *text = new QLabel(QStringLiteral("No projects"));
        text->setTextFormat(Qt::PlainText);
        text->setFont(Theme::font(TextStyle::callout));
        text->setContentsMargins(12, 8, 12, 8);
        QPalette pal = text->palette();
        pal.setColor(QPalette::WindowText, Theme::color(SemanticColor::secondary, palette()));
        text->setPalette(pal);
        m_rowsLayout->addWidget(text);
        // Widgets added to a view already on screen stay hidden until shown.
        text->show();
        m_noProjects = text;
    }
    for (const MenuRowData &row : rows) {
        auto *widget = new MenuProjectRow(row);
        m_rowsLayout->addWidget(widget);
        widget->show();
        m_rows.append(widget);
    }
    // Activating the layout first lets adjustSize take the new height at once, before the popup
    // frame sizes itself around the view.
    layout()->activate();
    adjustSize();
}

} // namespace velkari
