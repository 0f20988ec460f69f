#pragma once
// Callbacks that hold their object weakly: a screen hands a timer, a notification, a button or a
// background answer a callback that runs only while the screen still lives, and that keeps it
// alive while it runs.
//
//   button->addTarget(..., weakCall(this, &Screen::refresh));
//   performOnMainThread(weakly(this, [rows](Screen& screen) { screen.show(rows); }));
//
// A callback made here holds no strong reference between calls, so it never keeps its object
// alive nor forms a cycle with it. Once the object is gone, a call does nothing.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace tessaline {

// The object `self` points to, held weakly. `self` must already be owned by a shared_ptr of a
// class deriving from std::enable_shared_from_this (a screen, a view, a cell); the pointer
// keeps its own type, whatever base the ownership was shared through. Empty before that.
template<typename Object>
std::weak_ptr<Object> weakOf(Object* self)
{
    if (!self)
        return {};
    auto owner = self->weak_from_this().lock();
    if (!owner)
        return {};
    return std::shared_ptr<Object>(owner, self);
}

namespace detail {

    // Calls `function` with the object and the arguments when it accepts them all, else with the
    // object alone: the sender a timer, a gesture or a notification passes is dropped when the
    // handler takes none.
    template<typename Function, typename Object, typename... Arguments>
    void invokeWeakTarget(Function& function, Object& object, Arguments&&... arguments)
    {
        if constexpr (std::is_invocable_v<Function&, Object&, Arguments&&...>)
            std::invoke(function, object, std::forward<Arguments>(arguments)...);
        else
            std::invoke(function, object);
    }

    template<typename Object>
    std::weak_ptr<Object> weakTarget(std::weak_ptr<Object> weak) { return weak; }
    template<typename Object>
    std::weak_ptr<Object> weakTarget(const std::shared_ptr<Object>& strong) { return strong; }
    template<typename Object>
    std::weak_ptr<Object> weakTarget(Object* self) { return weakOf(self); }

} // namespace detail

// A callable that calls `method` on the object while it lives, with the arguments it is given
// (or none, when the method takes none), and does nothing once the object is gone. The object
// is a weak_ptr, a shared_ptr (held weakly) or `this`.
template<typename Target, typename Method>
auto weakCall(Target&& target, Method method)
{
    return [weak = detail::weakTarget(std::forward<Target>(target)), method](auto&&... arguments) {
        if (auto object = weak.lock())
            detail::invokeWeakTarget(method, *object, std::forward<decltype(arguments)>(arguments)...);
    };
}

// The same for a body longer than one call: `body(object, arguments...)` runs while the object
// lives. The body may be mutable and may own what it captured.
template<typename Target, typename Body>
auto weakly(Target&& target, Body body)
{
    return [weak = detail::weakTarget(std::forward<Target>(target)), body = std::move(body)](auto&&... arguments) mutable {
        if (auto object = weak.lock())
            detail::invokeWeakTarget(body, *object, std::forward<decltype(arguments)>(arguments)...);
    };
}

} // namespace tessaline
