// Where one page of a list answer lies in the whole result.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

#include "json/fields.hpp"

namespace tarnwick {

struct Pagination {
    std::uint32_t total_count = 0;
    std::uint32_t total_pages = 0;
    std::uint32_t current_page = 0;  // first page 1
    std::uint32_t items_per_page = 0;

    static constexpr std::string_view type_name = "Pagination";
    static constexpr auto fields() {
        using P = Pagination;
        return std::tuple{
            json::required("total_count", &P::total_count), json::required("total_pages", &P::total_pages),
            json::required("current_page", &P::current_page), json::required("items_per_page", &P::items_per_page)};
    }
};

}  // namespace tarnwick
