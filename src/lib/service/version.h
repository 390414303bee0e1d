/*
 * Holds the version strings supplied by the build and the fixed service names as constants shared
 * between sources.
 */
#pragma once

namespace q9::service {
inline constexpr const char* kAgentVersion = Q9_AGENT_VERSION;
inline constexpr const char* kAgentApiVersion = Q9_AGENT_API_VERSION;
inline constexpr const char* kServiceName = "velsq9ia-service";
inline constexpr const char* kServiceDisplayName = "Velistra Q9 Identity Agent Service";
}  // namespace q9::service
