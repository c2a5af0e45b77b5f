#pragma once

#include "SidebarItem.h"

#include <QObject>

#include <functional>
#include <optional>

namespace velkari {

// A two-way binding to a main window's sidebar selection (absent: nothing selected).
struct SidebarSelectionBinding {
    std::function<std::optional<SidebarItem>()> get;
    std::function<void(const std::optional<SidebarItem> &)> set;
};

// How the application's commands reach the selection of the focused main window: each main window publishes the
// binding to its selection, and `sidebarSelection` gives the one of the window that has focus. Main thread only;
// nothing is persisted.
namespace SidebarSelectionKey {

// Publishes `binding` for `window` until the window is destroyed or withdraws it; a second call replaces it.
void publish(QObject *window, SidebarSelectionBinding binding);
void withdraw(QObject *window);

// Which window has focus. The shell installs it (its active top-level window); without one no window has focus.
void setFocusedWindowProvider(std::function<QObject *()> provider);

// The binding published by the focused window; absent when no window has focus or the focused one publishes none.
std::optional<SidebarSelectionBinding> sidebarSelection();

} // namespace SidebarSelectionKey

} // namespace velkari
