/*
 * Builds the loading page: a busy bar centred between two stretches, with a status line under it
 * that stays hidden while its text is empty.
 */
#include "LoadingPage.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace velkari {

namespace {

QLabel *plainLabel(const QString &text = {}, QWidget *parent = nullptr)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

} // namespace

LoadingPage::LoadingPage(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    auto *progress = new QProgressBar;
    // A range of 0 to 0 makes the bar a busy indicator with no value to show.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setMaximumWidth(200);
    progress->setAccessibleName(QStringLiteral("Loading"));
    status_ = plainLabel();
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    status_->hide();
    layout->addStretch();
    layout->addWidget(progress, 0, Qt::AlignCenter);
    layout->addWidget(status_);
    layout->addStretch();
}

void LoadingPage::setStatus(const QString &text)
{
    status_->setText(text);
    status_->setAccessibleName(text);
    // An empty text hides the line, so the bar is shown alone.
    status_->setVisible(!text.isEmpty());
}

QString LoadingPage::status() const
{
    // Reads visibility, so a status that was never set, or was set empty, gives an empty string.
    return status_->isVisible() ? status_->text() : QString();
}

} // namespace velkari
