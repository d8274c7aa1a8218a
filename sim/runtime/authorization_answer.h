#pragma once

namespace tvx::sim {

// The simulated administrator's answer to every authorization prompt, from the app's
// --authorization option.
enum class AuthorizationAnswer { allow, deny, cancel };

}  // namespace tvx::sim
