#pragma once

namespace bolk {

// Names the per-user data folder; changing it orphans every user's stored settings and logs.
inline constexpr const char* APP_IDENTIFIER = "app.bolk.desk";

inline constexpr int PROXY_PORT = 17890;
inline constexpr const char* CLASH_API_ADDR = "127.0.0.1:17891";

}  // namespace bolk
