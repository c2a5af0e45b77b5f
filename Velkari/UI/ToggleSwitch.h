#pragma once

#include <QAbstractButton>

namespace velkari {

// An on/off switch: a capsule track with a round knob, checked when on. Name it (setAccessibleName) after the
// setting it switches.
class ToggleSwitch : public QAbstractButton
{
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget *parent = nullptr);
    QSize sizeHint() const override { return {38, 22}; }

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace velkari
