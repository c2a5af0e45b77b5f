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
    // The track is 38 by 22; the ring of the keyboard focus goes around it.
    QSize sizeHint() const override { return {38 + 2 * ringRoom, 22 + 2 * ringRoom}; }

    static constexpr int ringRoom = 3;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace velkari
