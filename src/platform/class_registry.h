#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/ns_application.h"
#include "platform/ns_application_delegate.h"
#include "platform/ns_window.h"

namespace tvx {

// Constructors of one kind of class, by class name.
template <typename Base, typename... Args>
class ClassTable {
 public:
  using Constructor = std::function<std::shared_ptr<Base>(Args...)>;

  // Registers (or replaces) the constructor of the class `name`.
  void registerClass(const std::string& name, Constructor constructor) {
    std::lock_guard lock(mutex_);
    constructors_[name] = std::move(constructor);
  }

  bool contains(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return constructors_.count(name) != 0;
  }

  // A new instance of the class `name`, or null when no such class is registered.
  std::shared_ptr<Base> make(const std::string& name, Args... args) const {
    Constructor constructor;
    {
      std::lock_guard lock(mutex_);
      auto it = constructors_.find(name);
      if (it == constructors_.end()) return nullptr;
      constructor = it->second;
    }
    return constructor(std::forward<Args>(args)...);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Constructor> constructors_;
};

// The classes the runtime can find by name: the principal class of the information
// dictionary, and the delegate and window classes named by an interface file. The application
// registers its own classes before it calls NSApplicationMain; the platform registers its
// built-in ones ("NSApplication", "NSWindow"). Any thread.
class ClassRegistry {
 public:
  // The process-wide registry. Lives until the process ends.
  static ClassRegistry& shared() {
    static ClassRegistry* registry = new ClassRegistry;
    return *registry;
  }

  ClassTable<NSApplication> applications;
  ClassTable<NSApplicationDelegate> delegates;
  // Windows are made with the designated initializer's arguments.
  ClassTable<NSWindow, NSRect, NSWindowStyleMask, NSBackingStoreType, bool> windows;
};

}  // namespace tvx
