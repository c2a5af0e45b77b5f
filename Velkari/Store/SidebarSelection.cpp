/*
 * Keeps one process-wide registry of the binding each main window published, the destroyed-signal
 * connection that withdraws it, and an optional callback naming the focused window. publish and
 * withdraw keep the two maps in step. sidebarSelection asks the callback for the focused window
 * and looks up that window's binding; with no callback, or a null window, it returns nothing.
 */
#include "SidebarSelection.h"

#include <QHash>

namespace velkari::SidebarSelectionKey {

namespace {

struct Registry {
    QHash<QObject *, SidebarSelectionBinding> bindings;
    QHash<QObject *, QMetaObject::Connection> watches;
    std::function<QObject *()> focusedWindow;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

} // namespace

void publish(QObject *window, SidebarSelectionBinding binding)
{
    if (!window)
        return;
    Registry &r = registry();
    r.bindings.insert(window, std::move(binding));
    // Only the first publish for a window connects to destroyed, so publishing again replaces the
    // binding without stacking connections.
    if (!r.watches.contains(window))
        r.watches.insert(window, QObject::connect(window, &QObject::destroyed, [window] { withdraw(window); }));
}

void withdraw(QObject *window)
{
    Registry &r = registry();
    r.bindings.remove(window);
    if (const auto watch = r.watches.find(window); watch != r.watches.end()) {
        QObject::disconnect(*watch);
        r.watches.erase(watch);
    }
}

void setFocusedWindowProvider(std::function<QObject *()> provider)
{
    registry().focusedWindow = std::move(provider);
}

std::optional<SidebarSelectionBinding> sidebarSelection()
{
    const Registry &r = registry();
    QObject *focused = r.focusedWindow ? r.focusedWindow() : nullptr;
    const auto found = focused ? r.bindings.constFind(focused) : r.bindings.constEnd();
    if (found == r.bindings.constEnd())
        return std::nullopt;
    return *found;
}

} // namespace velkari::SidebarSelectionKey
