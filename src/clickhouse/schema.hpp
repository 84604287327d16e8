// The storage schema: the database, its tables and the view that versions alarm records.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::clickhouse {

// The schema statements in the order they run, each beginning with its comment line.
// Without a cluster: the single-node form (365-day retention). With a cluster: shard tables
// replicated on the cluster with `retention_days` retention, `Distributed` tables over them
// and the view on the server the service talks to. Names that are not plain identifiers are
// quoted, and escaped inside string literals, so no name can change what a statement does.
std::vector<std::string> schema_statements(const std::string& database, const std::optional<std::string>& cluster,
                                           const std::string& retention_days);

}  // namespace tarnwick::clickhouse
