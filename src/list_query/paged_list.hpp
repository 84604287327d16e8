// The answer of the list routes: one page of rows (AlarmRecord, AreaSwitch or FenceSwitch) and where
// it lies in the whole result.
#pragma once

#include <string_view>
#include <tuple>
#include <vector>

#include "json/fields.hpp"
#include "list_query/pagination.hpp"

namespace tarnwick {

template <class Row>
struct PagedList {
    std::vector<Row> items;
    Pagination pagination;

    static constexpr std::string_view type_name = "PagedList";
    static constexpr auto fields() {
        return std::tuple{json::required("items", &PagedList::items),
                          json::required("pagination", &PagedList::pagination)};
    }
};

}  // namespace tarnwick
