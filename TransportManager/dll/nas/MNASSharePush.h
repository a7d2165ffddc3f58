#pragma once
// Where the share work asks for a unit's status push once it changed what
// the unit's rows say (a mount, an unmount, a login that mounted shares):
// the request goes to MNASShareManager::DoUpdate, so that clients see the
// change at once rather than at the unit's next status frame. Tests watch
// the requests through an observer, which is called (on the requesting
// thread) before DoUpdate; one lock guards the observer.
#include <functional>
#include <string>

namespace MNASSharePush {

void Request(const std::wstring& serialNumber);

using Observer = std::function<void(const std::wstring& serialNumber)>;
// Installs the observer (an empty one removes it); returns the previous one.
Observer SetObserver(Observer observer);

}  // namespace MNASSharePush
