#pragma once

#include "TrayContent.h"

#include <Services.h>

#include <QAbstractButton>
#include <QList>
#include <QWidget>

class QVBoxLayout;

namespace velkari {

class ConnectionStatusBadge;
class ElidedText;
class TrayObserver;

// The command buttons of the tray's popup: the symbol in a 16-point frame and the title, the whole row clickable,
// highlighted at 6 % of the primary colour under the pointer and 10 % while pressed.
class MenuBarButton : public QAbstractButton
{
    Q_OBJECT
public:
    MenuBarButton(const QString &symbol, const QString &title, QWidget *parent = nullptr);

    QString symbol() const { return m_symbol; }
    QSize sizeHint() const override;
    // The highlight's opacity in the button's current state.
    qreal highlightOpacity() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QString m_symbol;
    bool m_hovered = false;
};

// A project row of the popup: highlighted under the pointer, never pressed; clicking it does nothing.
class MenuProjectRow : public QWidget
{
    Q_OBJECT
public:
    explicit MenuProjectRow(const MenuRowData &row, QWidget *parent = nullptr);

    QString name() const;
    const ConnectionStatusBadge *badge() const { return m_badge; }
    // Null while every file of the project is synced.
    const QWidget *notSyncedMarker() const { return m_marker; }
    qreal highlightOpacity() const { return m_hovered ? 0.06 : 0.0; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    ElidedText *m_name = nullptr;
    QWidget *m_marker = nullptr;
    ConnectionStatusBadge *m_badge = nullptr;
    bool m_hovered = false;
};

// The tray's popup: "Velkari" with the overall connection dot, the visible projects with their rooms' dots, and the
// commands to open the main window, show or hide the mini status panel, and quit.
class MenuBarView : public QWidget
{
    Q_OBJECT
public:
    explicit MenuBarView(QWidget *parent = nullptr);

    void bindServices(const Services &services);
    void setContent(SemanticColor overall, const QList<MenuRowData> &rows);
    void refresh();

    SemanticColor overallColor() const { return m_overall; }
    QList<MenuProjectRow *> rows() const { return m_rows; }
    // Shown in place of the rows when there is no project to list.
    bool showsNoProjects() const { return m_noProjects != nullptr; }
    MenuBarButton *openButton() const { return m_open; }
    MenuBarButton *miniStatusButton() const { return m_mini; }
    MenuBarButton *quitButton() const { return m_quit; }

    static constexpr int popupWidth = 260;

signals:
    void openRequested();
    void toggleMiniStatusRequested();
    void quitRequested();

private:
    TrayObserver *m_observer = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    QWidget *m_dot = nullptr;
    SemanticColor m_overall = SemanticColor::secondary;
    QList<MenuProjectRow *> m_rows;
    QWidget *m_noProjects = nullptr;
    MenuBarButton *m_open = nullptr;
    MenuBarButton *m_mini = nullptr;
    MenuBarButton *m_quit = nullptr;
};

} // namespace velkari
