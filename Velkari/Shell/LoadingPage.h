#pragma once

#include <QString>
#include <QWidget>

class QLabel;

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

} // namespace velkari
