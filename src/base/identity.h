#pragma once

namespace bolk {

// Names the per-user data folder; changing it orphans every user's stored settings and logs.
inline constexpr const char* APP_IDENTIFIER = "app.bolk.desk";

inline constexpr int PROXY_PORT = 17890;
// The core's control API: the only place the program's secret is ever sent.
inline constexpr const char* CONTROL_API_HOST = "127.0.0.1";
inline constexpr const char* CONTROL_API_PORT = "17891";
inline constexpr const char* CONTROL_API_ADDR = "127.0.0.1:17891";

}  // namespace bolk
