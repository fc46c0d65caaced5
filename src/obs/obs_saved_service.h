// OBS's own stream service (its server and key) while this program's is in
// place, kept in a file of the data folder too, sealed for the user like the
// other secrets, so that it goes back to OBS whichever of the two restarts
// first after a live cut short.
#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

namespace tarvo {

// "obs-service.dat" in the data folder.
std::filesystem::path saved_service_file();

// The service kept in the file; nothing when there is no file or it cannot
// be opened by this user or read.
std::optional<nlohmann::json> load_saved_service(const std::filesystem::path& file);

// Keeps the service in the file (sealed, written through a temporary sibling
// and a rename). False when it could not be sealed or written; nothing is
// ever written in the clear.
bool store_saved_service(const std::filesystem::path& file, const nlohmann::json& service);

// Removes the file.
void forget_saved_service(const std::filesystem::path& file);

}  // namespace tarvo
