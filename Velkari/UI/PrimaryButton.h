#pragma once

#include <QPushButton>

class QVariantAnimation;

namespace velkari {

// The prominent button of a form: accent fill, light text, a rounded rectangle of radius 10 at the large control
// size, the label stretched over the whole width, its icon (when set) drawn before the text in the text's colour. While
// `showsProgress` is on, a small spinning indicator stands before the text, which does not change.
class PrimaryButton : public QPushButton
{
    Q_OBJECT
    Q_PROPERTY(bool showsProgress READ showsProgress WRITE setShowsProgress)
public:
    explicit PrimaryButton(const QString &text, QWidget *parent = nullptr);

    bool showsProgress() const { return m_showsProgress; }
    void setShowsProgress(bool shows);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Height of the label row inside the button's padding.
    static constexpr int labelHeight = 20;
    static constexpr int verticalPadding = 6;
    static constexpr int spacing = 6;
    static constexpr int iconSide = 16;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    bool m_showsProgress = false;
    QVariantAnimation *m_spin = nullptr;
};

} // namespace velkari
