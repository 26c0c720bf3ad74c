// Context messages that name the file, folder or address of a failure.
//
// Each context_* operation runs the lower operation f(); its result passes
// through untouched, and an Error thrown by it is rethrown wrapped in the
// operation's message, the lower error kept whole as the cause. Messages are
// only formatted on failure; paths are shown in their display form.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace qsp {

// The message texts themselves.
namespace context_text {
std::string read_settings_failed(const std::filesystem::path& file);
std::string write_settings_failed(const std::filesystem::path& file);
std::string read_install_state_failed(const std::filesystem::path& file);
std::string write_install_state_failed(const std::filesystem::path& file);
std::string write_activity_log_failed(const std::filesystem::path& file);
std::string create_failed(const std::filesystem::path& folder);
std::string read_failed(const std::filesystem::path& file);
std::string read_failed(std::string_view location);
std::string parse_json_failed(std::string_view location);
std::string write_failed(const std::filesystem::path& file);
std::string load_catalog_index_failed(std::string_view catalog_url);
std::string load_manifest_failed(std::string_view version, std::string_view manifest_url);
std::string download_failed(std::string_view download_url);
}  // namespace context_text

// "Failed to read settings from {}" (settings.json).
template <class F>
decltype(auto) context_read_settings_failed(F&& f, const std::filesystem::path& file) {
    return with_context(std::forward<F>(f), [&] { return context_text::read_settings_failed(file); });
}

// "Failed to write settings to {}" (settings.json).
template <class F>
decltype(auto) context_write_settings_failed(F&& f, const std::filesystem::path& file) {
    return with_context(std::forward<F>(f), [&] { return context_text::write_settings_failed(file); });
}

// "Failed to read install state from {}" (install-state.json).
template <class F>
decltype(auto) context_read_install_state_failed(F&& f, const std::filesystem::path& file) {
    return with_context(std::forward<F>(f), [&] { return context_text::read_install_state_failed(file); });
}

// "Failed to write install state to {}" (install-state.json).
template <class F>
decltype(auto) context_write_install_state_failed(F&& f, const std::filesystem::path& file) {
    return with_context(std::forward<F>(f), [&] { return context_text::write_install_state_failed(file); });
}

// "Failed to write the activity log to {}" (activity-log.json).
template <class F>
decltype(auto) context_write_activity_log_failed(F&& f, const std::filesystem::path& file) {
    return with_context(std::forward<F>(f), [&] { return context_text::write_activity_log_failed(file); });
}

// "Failed to create {}" (the folder being created with its parents).
template <class F>
decltype(auto) context_create_failed(F&& f, const std::filesystem::path& folder) {
    return with_context(std::forward<F>(f), [&] { return context_text::create_failed(folder); });
}

// "Failed to read {}" for a local file (path form).
template <class F>
decltype(auto) context_read_failed(F&& f, const std::filesystem::path& file) {
    return with_context(std::forward<F>(f), [&] { return context_text::read_failed(file); });
}

// "Failed to read {}" for a catalog document, with its location exactly as
// the fetch received it ("file://" kept).
template <class F>
decltype(auto) context_read_failed(F&& f, const std::string& location) {
    return with_context(std::forward<F>(f), [&] { return context_text::read_failed(std::string_view(location)); });
}
template <class F>
decltype(auto) context_read_failed(F&& f, std::string_view location) {
    return with_context(std::forward<F>(f), [&] { return context_text::read_failed(location); });
}
template <class F>
decltype(auto) context_read_failed(F&& f, const char* location) {
    return context_read_failed(std::forward<F>(f), std::string_view(location));
}

// "Failed to parse JSON from {}" (a catalog document's location).
template <class F>
decltype(auto) context_parse_json_failed(F&& f, std::string_view location) {
    return with_context(std::forward<F>(f), [&] { return context_text::parse_json_failed(location); });
}

// "Failed to write {}" (a file being unpacked).
template <class F>
decltype(auto) context_write_failed(F&& f, const std::filesystem::path& file) {
    return with_context(std::forward<F>(f), [&] { return context_text::write_failed(file); });
}

// "Failed to load the catalog index from {}" (the catalog address).
template <class F>
decltype(auto) context_load_catalog_index_failed(F&& f, std::string_view catalog_url) {
    return with_context(std::forward<F>(f), [&] { return context_text::load_catalog_index_failed(catalog_url); });
}

// "Failed to load the manifest for {} from {}" (version, manifest address).
template <class F>
decltype(auto) context_load_manifest_failed(F&& f, std::string_view version, std::string_view manifest_url) {
    return with_context(std::forward<F>(f), [&] { return context_text::load_manifest_failed(version, manifest_url); });
}

// "Download failed for {}" (a package's download address).
template <class F>
decltype(auto) context_download_failed(F&& f, std::string_view download_url) {
    return with_context(std::forward<F>(f), [&] { return context_text::download_failed(download_url); });
}

}  // namespace qsp
