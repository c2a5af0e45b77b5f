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
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace velkari {

namespace {

using CollaboratorEntries::Entry;
using CollaboratorEntries::StatusLine;

const char *const pieceProperty = "velkariPiece";

// A name from another person on one line: plain text, as wide as it needs, cut at the end when the row is narrow.
class NameLabel : public QLabel
{
public:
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
    QSize sizeHint() const override
    {
        return {fontMetrics().horizontalAdvance(full_) + 2, QLabel::sizeHint().height()};
    }
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        setText(fontMetrics().elidedText(full_, Qt::ElideRight, qMax(width(), 1)));
    }

private:
    QString full_;
};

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
        setAccessibleName(presence == Presence::active      ? QStringLiteral("Active")
                          : presence == Presence::connected ? QStringLiteral("Online")
                                                            : QStringLiteral("Offline"));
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
            fill.setAlphaF(fill.alphaF() * 0.3);
            break;
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(QRectF(rect()));
    }

private:
    Presence presence_;
};

// The small cross that starts a removal; only its circle takes clicks.
class RemoveButton : public QAbstractButton
{
public:
    explicit RemoveButton(const QString &name)
    {
        const QString text = QStringLiteral("Remove ") + name;
        setToolTip(text);
        setAccessibleName(text);
        setFixedSize(20, 20);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    bool hitButton(const QPoint &pos) const override
    {
        const QPointF centre = QRectF(rect()).center();
        const QPointF d = QPointF(pos) - centre;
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
        painter.drawPixmap(QRect((width() - side) / 2, (height() - side) / 2, side, side), cross);
    }
};

QWidget *statusLineWidget(const Entry &entry, const QDateTime &now)
{
    auto *line = new QWidget;
    auto *layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    if (entry.kind == Entry::Kind::own) {
        if (entry.presence == Presence::connected)
            layout->addWidget(piece(QStringLiteral("Online"), TextStyle::caption2, SemanticColor::blue));
    } else {
        const StatusLine status =
            CollaboratorEntries::statusLine(entry.presence, entry.editedAt, entry.lastSeenAt, now);
        switch (status.kind) {
        case StatusLine::Kind::none:
            break;
        case StatusLine::Kind::activeNow:
            layout->addWidget(piece(QStringLiteral("Active now"), TextStyle::caption2, SemanticColor::green));
            break;
        case StatusLine::Kind::activeEdited:
            layout->addWidget(piece(QStringLiteral("Active now"), TextStyle::caption2, SemanticColor::green));
            layout->addWidget(piece(QStringLiteral("\u00B7"), TextStyle::caption2, SemanticColor::quaternary));
            layout->addWidget(piece(status.detail, TextStyle::caption2, SemanticColor::secondary));
            break;
        case StatusLine::Kind::online:
            layout->addWidget(piece(QStringLiteral("Online"), TextStyle::caption2, SemanticColor::blue));
            break;
        case StatusLine::Kind::lastSeen:
            layout->addWidget(piece(status.detail, TextStyle::caption2, SemanticColor::tertiary));
            break;
        }
    }
    layout->addStretch(1);
    // An empty status line still takes its height, so rows keep one size.
    line->setMinimumHeight(QFontMetrics(Theme::font(TextStyle::caption2)).height());
    return line;
}

QFrame *divider()
{
    auto *line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    QPalette palette = line->palette();
    palette.setColor(QPalette::WindowText, Theme::color(SemanticColor::separator, palette));
    line->setPalette(palette);
    return line;
}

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
    // The rows are few; they are drawn afresh rather than patched.
    while (QLayoutItem *item = list_->takeAt(0)) {
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    rows_.clear();
    dividers_.clear();
    empty_ = nullptr;

    // Only while nobody is signed in can the list be empty: the signed-in user's own row always stands.
    if (entries.isEmpty()) {
        empty_ = new QWidget;
        auto *row = new QHBoxLayout(empty_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        row->addStretch(1);
        row->addWidget(SheetParts::symbol(QStringLiteral("person.2.slash"), 16, SemanticColor::tertiary));
        row->addWidget(piece(QStringLiteral("No collaborators yet. Invite someone to get started."), TextStyle::callout,
                             SemanticColor::secondary));
        row->addStretch(1);
        list_->addWidget(empty_);
        return;
    }
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (i > 0) {
            QFrame *line = divider();
            dividers_.append(line);
            list_->addWidget(line);
        }
        QWidget *row = makeRow(entries.at(i), now);
        rows_.append(row);
        list_->addWidget(row);
    }
}

QWidget *CollaboratorsCard::makeRow(const CollaboratorEntries::Entry &entry, const QDateTime &now)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(10);
    layout->addWidget(new AvatarCircle(entry.initials, entry.presence, avatarSize));

    auto *text = new QVBoxLayout;
    text->setSpacing(1);
    auto *first = new QHBoxLayout;
    first->setSpacing(4);
    auto *name = new NameLabel(entry.name);
    name->setProperty(pieceProperty, entry.name);
    first->addWidget(name);
    if (entry.kind == Entry::Kind::own)
        first->addWidget(piece(QStringLiteral("(You)"), TextStyle::caption, SemanticColor::secondary));
    first->addStretch(1);
    text->addLayout(first);
    text->addWidget(statusLineWidget(entry, now));
    layout->addLayout(text, 1);

    layout->addWidget(new StatusDot(entry.presence));
    if (entry.kind != Entry::Kind::own && entry.removable) {
        auto *remove = new RemoveButton(entry.name);
        const Entry copy = entry;
        connect(remove, &QAbstractButton::clicked, this, [this, copy] { emit removeRequested(copy); });
        layout->addWidget(remove);
    }
    return row;
}

QStringList CollaboratorsCard::rowTexts(QWidget *row)
{
    QStringList texts;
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
