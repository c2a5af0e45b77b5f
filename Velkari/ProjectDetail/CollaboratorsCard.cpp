/*
 * Shows the collaborators card: a header with an invite button, a framed list of person rows
 * separated by dividers, and a copy-link button. setEntries takes the Entry values built by
 * CollaboratorEntries and keeps one CollaboratorRow per row key from call to call. It updates each
 * row in place through present and rebuilds the list layout only when the row order or the empty
 * state changes. Labels carry pieceProperty, so rowTexts can read a row's texts back and
 * removeButton can find its cross. A press on a row's cross sends that row's current entry out
 * through removeRequested; invite and copy clicks are forwarded as signals of their own.
 */
#include "CollaboratorsCard.h"

#include "InviteSheet.h"

#include <AvatarCircle.h>
#include <Card.h>
#include <Icons.h>
#include <PrimaryButton.h>
#include <SheetParts.h>
#include <Theme.h>

#include <QAbstractButton>
#include <QFrame>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace velkari {

namespace {

using CollaboratorEntries::Entry;
using CollaboratorEntries::StatusLine;

// The dynamic property that holds a label's full text, which rowTexts reads back.
const char *const pieceProperty = "velkariPiece";

// A name from another person on one line: plain text, as wide as it needs, cut at the end when the row is narrow.
class NameLabel : public QLabel
{
public:
    // full_ keeps the unshortened name; the text shown may be an elided copy of it.
    explicit NameLabel(const QString &text) : full_(text)
    {
        setTextFormat(Qt::PlainText);
        setToolTip(text);
        setAccessibleName(text);
        setFont(Theme::font(TextStyle::callout));
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        setText(text);
    }
    QString fullText() const { return full_; }
    void setFullText(const QString &text)
    {
        if (text == full_)
            return;
        full_ = text;
        setToolTip(text);
        setAccessibleName(text);
        // Keeps the property rowTexts reads in step with the full name, not the elided one.
        setProperty(pieceProperty, text);
        // qMax keeps the width at one pixel or more before the label has been laid out.
        setText(fontMetrics().elidedText(full_, Qt::ElideRight, qMax(width(), 1)));
        updateGeometry();
    }
    QSize sizeHint() const override
    {
        // Asks for the full text's width plus two pixels, so the name is cut only when the row is
        // too narrow for it.
        return {fontMetrics().horizontalAdvance(full_) + 2, QLabel::sizeHint().height()};
    }
    // A zero minimum width lets the layout squeeze the label, leaving resizeEvent to elide it.
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        // The text is elided again on every resize, always from full_.
        setText(fontMetrics().elidedText(full_, Qt::ElideRight, qMax(width(), 1)));
    }

private:
    QString full_;
};

// Builds a styled label and tags it with its text, so rowTexts can report it.
QLabel *piece(const QString &text, TextStyle style, SemanticColor color, QFont::Weight weight = QFont::Normal)
{
    QLabel *label = SheetParts::text(text, style, color, weight);
    label->setProperty(pieceProperty, text);
    return label;
}

// The presence dot beside a row: green, blue, or a faint grey when offline.
class StatusDot : public QWidget
{
public:
    explicit StatusDot(Presence presence) : presence_(presence)
    {
        setFixedSize(8, 8);
        // The dot has no text, so its accessible name carries the presence.
        updateName();
    }
    void setPresence(Presence presence)
    {
        if (presence == presence_)
            return;
        presence_ = presence;
        updateName();
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill;
        switch (presence_) {
        case Presence::active:
            fill = Theme::color(SemanticColor::green, palette());
            break;
        case Presence::connected:
            fill = Theme::color(SemanticColor::blue, palette());
            break;
        case Presence::offline:
            fill = Theme::color(SemanticColor::secondary, palette());
            // The offline grey is drawn at 30% of the colour's own alpha.
            fill.setAlphaF(fill.alphaF() * 0.3);
            break;
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(QRectF(rect()));
    }

private:
    void updateName()
    {
        setAccessibleName(presence_ == Presence::active      ? QStringLiteral("Active")
                          : presence_ == Presence::connected ? QStringLiteral("Online")
                                                             : QStringLiteral("Offline"));
    }

    Presence presence_;
};

// The small cross that starts a removal; only its circle takes clicks.
class RemoveButton : public QAbstractButton
{
public:
    explicit RemoveButton(const QString &name)
    {
        setName(name);
        setFixedSize(20, 20);
        setCursor(Qt::PointingHandCursor);
    }
    void setName(const QString &name)
    {
        const QString text = QStringLiteral("Remove ") + name;
        setToolTip(text);
        setAccessibleName(text);
    }

protected:
    bool hitButton(const QPoint &pos) const override
    {
        const QPointF centre = QRectF(rect()).center();
        const QPointF d = QPointF(pos) - centre;
        // Only points within half the width of the centre count. On the 20 by 20 button the centre
        // is (10, 10); a press at the corner (0, 0) gives 100 + 100 = 200 > 10 * 10, so it is
        // ignored.
        return d.x() * d.x() + d.y() * d.y() <= (width() / 2.0) * (width() / 2.0);
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        QColor ink = Theme::color(SemanticColor::secondary, palette());
        if (isDown())
            ink = Theme::color(SemanticColor::primary, palette());
        const int side = 9;
        const QPixmap cross = Icons::pixmap(QStringLiteral("xmark"), side, ink, devicePixelRatioF());
        // The 9-pixel cross sits centred: (20 - 9) / 2 = 5 pixels in from each edge.
        painter.drawPixmap(QRect((width() - side) / 2, (height() - side) / 2, side, side), cross);
        if (hasFocus()) {
            const QRectF outline = QRectF(rect()).adjusted(1, 1, -1, -1);
            // A corner radius of half the width turns the focus ring into a circle.
            Theme::paintFocusRing(painter, outline, outline.width() / 2, palette());
        }
    }
};

// What a row's status line shows, compared before its pieces are made again.
StatusLine shownStatus(const Entry &entry, const QDateTime &now)
{
    // The own row has a rule of its own: "Online" while connected and nothing otherwise, never a
    // time.
    if (entry.kind != Entry::Kind::own)
        return CollaboratorEntries::statusLine(entry.presence, entry.editedAt, entry.lastSeenAt, now);
    StatusLine own;
    if (entry.presence == Presence::connected)
        own.kind = StatusLine::Kind::online;
    return own;
}

// Puts the pieces of `status` into the row's status line, in place of what it showed.
void fillStatusLine(QWidget *line, const StatusLine &status)
{
    auto *layout = static_cast<QHBoxLayout *>(line->layout());
    // Stretch items have no widget, so only the labels are deleted along with their layout items.
    while (QLayoutItem *item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto add = [line, layout](const QString &text, SemanticColor color) {
        QLabel *label = piece(text, TextStyle::caption2, color);
        layout->addWidget(label);
        // A widget added to a parent that is already shown stays hidden until show is called.
        if (line->isVisible())
            label->show();
    };
    switch (status.kind) {
    case StatusLine::Kind::none:
        break;
    case StatusLine::Kind::activeNow:
        add(QStringLiteral("Active now"), SemanticColor::green);
        break;
    case StatusLine::Kind::activeEdited:
        add(QStringLiteral("Active now"), SemanticColor::green);
        add(QStringLiteral("\u00B7"), SemanticColor::quaternary);
        add(status.detail, SemanticColor::secondary);
        break;
    case StatusLine::Kind::online:
        add(QStringLiteral("Online"), SemanticColor::blue);
        break;
    case StatusLine::Kind::lastSeen:
        add(status.detail, SemanticColor::tertiary);
        break;
    }
    // The trailing stretch keeps the pieces packed to the left; the next fill removes it along
    // with the labels.
    layout->addStretch(1);
}

QFrame *divider()
{
    auto *line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    QPalette palette = line->palette();
    // A plain HLine frame is drawn with the WindowText colour, so the separator colour goes there.
    palette.setColor(QPalette::WindowText, Theme::color(SemanticColor::separator, palette));
    line->setPalette(palette);
    return line;
}

// The key a row is known by from one refresh to the next: the record's id, or the peer's client in the room.
QString rowKey(const Entry &entry)
{
    switch (entry.kind) {
    case Entry::Kind::own:
        break;
    case Entry::Kind::collaborator:
        // QPointer turns null once the record is deleted, and the name then stands in as the key.
        return QStringLiteral("record:") + (entry.record ? entry.record->id().toString() : entry.name);
    case Entry::Kind::peer:
        // An entry without a peer falls back to client id 0.
        return QStringLiteral("peer:") + QString::number(entry.peer ? entry.peer->clientID : 0);
    }
    return QStringLiteral("own");
}

// One person's row. It stays while that person is listed and changes in place, so that a press on its remove
// button is never lost to a redraw when a time on the card moves on.
class CollaboratorRow : public QWidget
{
public:
    CollaboratorRow(const Entry &entry, std::function<void(const Entry &)> onRemove)
        : entry_(entry), onRemove_(std::move(onRemove))
    {
        layout_ = new QHBoxLayout(this);
        layout_->setContentsMargins(0, 8, 0, 8);
        layout_->setSpacing(10);
        avatar_ = new AvatarCircle(entry.initials, entry.presence, CollaboratorsCard::avatarSize);
        layout_->addWidget(avatar_);

        auto *text = new QVBoxLayout;
        text->setSpacing(1);
        auto *first = new QHBoxLayout;
        first->setSpacing(4);
        name_ = new NameLabel(entry.name);
        // NameLabel sets no property itself, so the row tags the name here for rowTexts.
        name_->setProperty(pieceProperty, entry.name);
        first->addWidget(name_);
        if (entry.kind == Entry::Kind::own)
            first->addWidget(piece(QStringLiteral("(You)"), TextStyle::caption, SemanticColor::secondary));
        first->addStretch(1);
        text->addLayout(first);
        status_ = new QWidget;
        auto *statusLayout = new QHBoxLayout(status_);
        statusLayout->setContentsMargins(0, 0, 0, 0);
        statusLayout->setSpacing(4);
        // An empty status line still takes its height, so rows keep one size.
        status_->setMinimumHeight(QFontMetrics(Theme::font(TextStyle::caption2)).height());
        text->addWidget(status_);
        layout_->addLayout(text, 1);

        dot_ = new StatusDot(entry.presence);
        layout_->addWidget(dot_);
    }

    const Entry &entry() const { return entry_; }

    void present(const Entry &entry, const QDateTime &now)
    {
        // entry_ is kept current so that the remove callback passes on the latest entry, not the
        // one the row was created with.
        entry_ = entry;
        avatar_->setInitials(entry.initials);
        avatar_->setPresence(entry.presence);
        name_->setFullText(entry.name);
        dot_->setPresence(entry.presence);
        const StatusLine status = shownStatus(entry, now);
        // The first call always fills the line, since shownStatus_ starts empty; after that the
        // labels are rebuilt only when the kind or the detail text differs.
        if (!shownStatus_ || shownStatus_->kind != status.kind || shownStatus_->detail != status.detail) {
            fillStatusLine(status_, status);
            shownStatus_ = status;
        }
        // The own row never gets a cross, even if its entry says removable.
        const bool removable = entry.kind != Entry::Kind::own && entry.removable;
        if (removable && !remove_) {
            remove_ = new RemoveButton(entry.name);
            // The lambda reads entry_ when the click arrives, not when the connection is made.
            connect(remove_, &QAbstractButton::clicked, this, [this] { onRemove_(entry_); });
            layout_->addWidget(remove_);
        } else if (!removable && remove_) {
            // Later, not now: this may run while the button is still reporting a press.
            remove_->hide();
            remove_->setParent(nullptr);
            remove_->deleteLater();
            remove_ = nullptr;
        } else if (remove_) {
            // A kept button takes the new name into its tooltip and accessible name.
            remove_->setName(entry.name);
        }
    }

private:
    Entry entry_;
    std::function<void(const Entry &)> onRemove_;
    QHBoxLayout *layout_ = nullptr;
    AvatarCircle *avatar_ = nullptr;
    NameLabel *name_ = nullptr;
    QWidget *status_ = nullptr;
    std::optional<StatusLine> shownStatus_;
    StatusDot *dot_ = nullptr;
    RemoveButton *remove_ = nullptr;
};

} // namespace

CollaboratorsCard::CollaboratorsCard(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(SheetParts::text(QStringLiteral("Collaborators"), TextStyle::headline, SemanticColor::primary,
                                       QFont::DemiBold));
    header->addStretch(1);
    auto *invite = new QToolButton;
    invite->setAutoRaise(true);
    invite->setStyleSheet(Theme::focusRingStyleRule(QStringLiteral("QToolButton"), 4));
    invite->setIcon(
        Icons::tintedIcon(QStringLiteral("person.badge.plus"), Theme::color(SemanticColor::accent, palette())));
    invite->setIconSize(QSize(16, 16));
    invite->setToolTip(QStringLiteral("Invite Collaborator"));
    invite->setAccessibleName(QStringLiteral("Invite Collaborator"));
    invite_ = invite;
    header->addWidget(invite_);
    layout->addLayout(header);

    auto *card = new Card;
    list_ = new QVBoxLayout(card);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(0);
    layout->addWidget(card);

    copy_ = new PrimaryButton(QString());
    copy_->setAutoDefault(false);
    // The button's text is set by showCopyLinkState, starting from the not-copied state.
    showCopyLinkState(copy_, false);
    layout->addWidget(copy_);

    connect(invite_, &QAbstractButton::clicked, this, &CollaboratorsCard::inviteRequested);
    connect(copy_, &QPushButton::clicked, this, &CollaboratorsCard::copyLinkRequested);
}

void CollaboratorsCard::setLinkCopied(bool copied)
{
    showCopyLinkState(copy_, copied);
}

void CollaboratorsCard::setEntries(const QList<CollaboratorEntries::Entry> &entries, const QDateTime &now)
{
    entries_ = entries;
    // Rows are matched to the entries by key and changed in place; only people who come or go make or drop a row.
    QHash<QString, CollaboratorRow *> kept;
    // rows_ and rowKeys_ are parallel lists: the key at each index belongs to the row at the same
    // index.
    for (qsizetype i = 0; i < rows_.size(); ++i)
        kept.insert(rowKeys_.at(i), static_cast<CollaboratorRow *>(rows_.at(i)));
    QList<QWidget *> rows;
    QStringList keys;
    for (const Entry &entry : entries) {
        QString key = rowKey(entry);
        if (keys.contains(key))
            key += QLatin1Char('#') + QString::number(keys.size());
        // take removes each matched row from `kept`, so the rows left in `kept` belong to people
        // who are no longer listed.
        CollaboratorRow *row = kept.take(key);
        if (!row)
            row = new CollaboratorRow(entry, [this](const Entry &pressed) { emit removeRequested(pressed); });
        row->present(entry, now);
        rows.append(row);
        keys.append(key);
    }
    for (CollaboratorRow *gone : std::as_const(kept)) {
        list_->removeWidget(gone);
        // Later, not now: a press on its button may still be on its way out.
        gone->hide();
        gone->setParent(nullptr);
        gone->deleteLater();
    }
    // empty_ exists only after a refresh with no entries, so this compares the new emptiness with
    // the old.
    const bool emptyChanged = entries.isEmpty() != (empty_ != nullptr);
    // Compares row pointers, so the layout is left alone when the same rows come back in the same
    // order.
    const bool orderChanged = rows != rows_;
    rows_ = rows;
    rowKeys_ = keys;
    if (!orderChanged && !emptyChanged)
        return;

    // takeAt detaches the layout items only; the rows, dividers and empty_ stay children of the
    // card.
    while (QLayoutItem *item = list_->takeAt(0))
        delete item; // the widgets stay
    // n rows need n - 1 dividers: 3 rows take 2, and 0 or 1 rows take none.
    const qsizetype dividers = std::max<qsizetype>(0, rows_.size() - 1);
    while (dividers_.size() > dividers)
        delete dividers_.takeLast();
    while (dividers_.size() < dividers)
        dividers_.append(divider());
    for (qsizetype i = 0; i < rows_.size(); ++i) {
        if (i > 0)
            list_->addWidget(dividers_.at(i - 1));
        list_->addWidget(rows_.at(i));
    }

    // Only while nobody is signed in can the list be empty: the signed-in user's own row always stands.
    if (!entries.isEmpty()) {
        // Deleting a null empty_ does nothing, so this also covers a list that was never empty.
        delete empty_;
        empty_ = nullptr;
    } else if (!empty_) {
        empty_ = new QWidget;
        auto *row = new QHBoxLayout(empty_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        row->addStretch(1);
        row->addWidget(SheetParts::symbol(QStringLiteral("person.2.slash"), 16, SemanticColor::tertiary));
        row->addWidget(piece(QStringLiteral("No collaborators yet. Invite someone to get started."), TextStyle::callout,
                             SemanticColor::secondary));
        row->addStretch(1);
    }
    // The placeholder goes into the list only when there are no entries, so it never sits beside
    // rows.
    if (empty_)
        list_->addWidget(empty_);
}

QStringList CollaboratorsCard::rowTexts(QWidget *row)
{
    QStringList texts;
    // Labels without the piece property are skipped; the texts come in findChildren order.
    for (QLabel *label : row->findChildren<QLabel *>()) {
        const QVariant text = label->property(pieceProperty);
        if (text.isValid())
            texts.append(text.toString());
    }
    return texts;
}

QAbstractButton *CollaboratorsCard::removeButton(QWidget *row)
{
    for (QAbstractButton *button : row->findChildren<QAbstractButton *>())
        if (button->accessibleName().startsWith(QLatin1String("Remove ")))
            return button;
    return nullptr;
}

int CollaboratorsCard::dividerCount() const
{
    return int(dividers_.size());
}

} // namespace velkari
