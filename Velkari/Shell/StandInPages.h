#pragma once

#include "Services.h"

#include <Project.h>

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QListWidget;

namespace velkari {

// The window's content while the stored session is being loaded: a busy indicator, and a line that says when the
// server cannot be reached.
class LoadingPage : public QWidget
{
    Q_OBJECT
public:
    explicit LoadingPage(QWidget *parent = nullptr);
    void setStatus(const QString &text);
    QString status() const;

private:
    QLabel *status_ = nullptr;
};

// Names the signed-in user and lists the visible projects with their health; redrawn on the services' signals.
class SignedInSummary : public QWidget
{
    Q_OBJECT
public:
    explicit SignedInSummary(const Services &services, QWidget *parent = nullptr);

    QString userText() const;
    QStringList rows() const;

private:
    void refresh();

    Services services_;
    QLabel *user_ = nullptr;
    QListWidget *list_ = nullptr;
    QList<QPointer<Project>> watched_;
};

// The main route's content until the main window's own views exist.
class MainPage : public QWidget
{
    Q_OBJECT
public:
    MainPage(const Services &services, std::function<void()> signOut, QWidget *parent = nullptr);
};

} // namespace velkari
