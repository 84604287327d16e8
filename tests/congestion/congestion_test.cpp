// Congestion grouping: the local projection, the quadtree's storage and query order, and the square
// windows that make groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "congestion/congestion.hpp"
#include "congestion/quadtree.hpp"

namespace tarnwick::congestion {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr std::uint64_t NO_LOWER_BOUND = std::numeric_limits<std::uint64_t>::max();

Position at(double latitude, double longitude, std::uint64_t mac = 0) {
    Position p;
    p.latitude = latitude;
    p.longitude = longitude;
    p.mac = mac;
    return p;
}

std::vector<Point> points_of(const std::vector<std::pair<double, double>>& xy) {
    std::vector<Point> out;
    for (std::size_t i = 0; i < xy.size(); ++i) out.push_back(Point{i, xy[i].first, xy[i].second});
    return out;
}

Quadtree build(const std::vector<Point>& points) {
    Quadtree tree(points, bounding_box(points));
    for (std::size_t i = 0; i < points.size(); ++i) quadtree_insert(tree, 0, i);
    return tree;
}

std::vector<std::vector<std::size_t>> group_indices(const std::vector<Point>& points, std::uint64_t min, double d) {
    Quadtree tree = build(points);
    std::vector<std::vector<std::size_t>> out;
    for (auto& g : group_nearby_positions(tree, points, min, d)) {
        EXPECT_TRUE(g.members.empty() || std::find(g.members.begin(), g.members.end(), g.seed) != g.members.end() ||
                    std::isnan(points[g.seed].x))
            << "a seed with coordinates lies in its own window";
        out.push_back(g.members);
    }
    return out;
}

// The macs of each group, in order.
std::vector<std::vector<std::uint64_t>> cluster_macs(const std::vector<Position>& positions, std::uint64_t min,
                                                     double d) {
    std::vector<std::vector<std::uint64_t>> out;
    for (const auto& group : find_congestion_clusters(positions, min, d)) {
        out.emplace_back();
        for (const auto& p : group) out.back().push_back(p.mac);
    }
    return out;
}

TEST(Congestion, ProjectionAroundTheFirstPosition) {
    const std::vector<Position> list = {at(30, 120), at(30.001, 120), at(30, 120.001), at(NaN, 120.001)};
    const auto points = project_positions(list);
    ASSERT_EQ(points.size(), 4u);
    const double k = 0.017453292519943295;
    EXPECT_EQ(points[0].x, 0.0);
    EXPECT_EQ(points[0].y, 0.0);
    // The formula's own evaluation order, to the bit.
    EXPECT_EQ(points[1].y, (30.001 * k - 30 * k) * 6378137);
    EXPECT_EQ(points[1].x, 0.0);
    EXPECT_EQ(points[2].x, ((120.001 * k - 120 * k) * 6378137) * std::cos(30 * k));
    EXPECT_EQ(points[2].y, 0.0);
    EXPECT_TRUE(std::isnan(points[3].y));
    EXPECT_FALSE(std::isnan(points[3].x));
    for (std::size_t i = 0; i < points.size(); ++i) EXPECT_EQ(points[i].index, i);
}

TEST(Congestion, ProjectionAroundTheFirstPositionWithAFix) {
    const double k = 0.017453292519943295;
    const std::vector<Position> list = {at(NaN, 120), at(30, NaN), at(30, 120), at(30.001, 120.001)};
    const auto points = project_positions(list);
    ASSERT_EQ(points.size(), 4u);
    EXPECT_TRUE(std::isnan(points[0].y));
    EXPECT_EQ(points[0].x, 0.0);
    EXPECT_EQ(points[1].y, 0.0);
    EXPECT_TRUE(std::isnan(points[1].x));
    EXPECT_EQ(points[2].x, 0.0);
    EXPECT_EQ(points[2].y, 0.0);
    EXPECT_EQ(points[3].x, ((120.001 * k - 120 * k) * 6378137) * std::cos(30 * k));
    EXPECT_EQ(points[3].y, (30.001 * k - 30 * k) * 6378137);
}

TEST(Congestion, LatitudeSixtyHalvesEastWestDistances) {
    const auto equator = project_positions(std::vector<Position>{at(0, 10), at(0, 10.01)});
    const auto sixty = project_positions(std::vector<Position>{at(60, 10), at(60, 10.01)});
    EXPECT_NEAR(sixty[1].x / equator[1].x, 0.5, 1e-12);
    const auto north_equator = project_positions(std::vector<Position>{at(0, 10), at(0.01, 10)});
    const auto north_sixty = project_positions(std::vector<Position>{at(60, 10), at(60.01, 10)});
    EXPECT_NEAR(north_sixty[1].y, north_equator[1].y, 1e-6);
    // So a 600 m window holds the pair at 60 degrees (about 557 m apart) but not at the equator.
    const std::vector<Position> pair_equator = {at(0, 10, 1), at(0, 10.01, 2)};
    const std::vector<Position> pair_sixty = {at(60, 10, 1), at(60, 10.01, 2)};
    EXPECT_TRUE(cluster_macs(pair_equator, 2, 600).empty());
    EXPECT_EQ(cluster_macs(pair_sixty, 2, 600), (std::vector<std::vector<std::uint64_t>>{{1, 2}}));
}

TEST(Congestion, BoundingBoxHoldsTheReferenceAndSkipsNaN) {
    struct Case {
        std::vector<std::pair<double, double>> xy;
        Rect want;
    };
    const std::vector<Case> cases = {
        {{}, {0, 0, 0, 0}},
        {{{5, 7}}, {0, 0, 5, 7}},
        {{{-3, 2}, {4, -1}}, {-3, -1, 4, 2}},
        {{{NaN, 2}, {4, NaN}, {NaN, NaN}}, {0, 0, 4, 2}},
        {{{-INF, 1}, {2, INF}}, {-INF, 0, 2, INF}},
    };
    for (const auto& c : cases) {
        Rect box = bounding_box(points_of(c.xy));
        EXPECT_EQ(box.x0, c.want.x0);
        EXPECT_EQ(box.y0, c.want.y0);
        EXPECT_EQ(box.x1, c.want.x1);
        EXPECT_EQ(box.y1, c.want.y1);
    }
}

TEST(Congestion, QueryOrderIsDepthFirstByQuadrant) {
    // Root (0,0)-(10,10) splits at (5,5) on the fifth point; (5,5) itself lies on both split lines
    // and goes to Q0 only.
    const auto points = points_of({{10, 10}, {1, 1}, {9, 1}, {1, 9}, {2, 2}, {5, 5}, {0, 0}});
    Quadtree tree = build(points);
    ASSERT_EQ(tree.nodes.size(), 5u);
    std::vector<std::size_t> all;
    quadtree_query(tree, 0, Rect{0, 0, 10, 10}, all);
    EXPECT_EQ(all, (std::vector<std::size_t>{1, 4, 5, 6, 2, 3, 0}));
    std::vector<std::size_t> on_line;
    quadtree_query(tree, 0, Rect{5, 5, 5, 5}, on_line);
    EXPECT_EQ(on_line, (std::vector<std::size_t>{5}));
    std::vector<std::size_t> right_half;
    quadtree_query(tree, 0, Rect{5, 0, 10, 10}, right_half);
    EXPECT_EQ(right_half, (std::vector<std::size_t>{5, 2, 0}));
}

TEST(Congestion, IdenticalAndExtremePointsStayStoredOnce) {
    struct Case {
        std::string name;
        std::vector<std::pair<double, double>> xy;
    };
    std::vector<Case> cases;
    cases.push_back({"1000 identical points", std::vector<std::pair<double, double>>(1000, {3, 4})});
    cases.push_back({"huge coordinates",
                     {{1e300, -1e300},
                      {-1e300, 1e300},
                      {1e300, 1e300},
                      {0, 0},
                      {1e-300, 0},
                      {1e300, 1e300},
                      {1e300, 1e300},
                      {1e300, 1e300}}});
    cases.push_back({"infinities", {{INF, 0}, {-INF, 0}, {0, INF}, {0, -INF}, {INF, INF}, {1, 1}, {-INF, -INF}}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto points = points_of(c.xy);
        Quadtree tree = build(points);
        for (const auto& node : tree.nodes) EXPECT_LE(node.depth, MAX_DEPTH);
        std::vector<std::size_t> all;
        quadtree_query(tree, 0, Rect{-INF, -INF, INF, INF}, all);
        std::sort(all.begin(), all.end());
        std::vector<std::size_t> want(points.size());
        for (std::size_t i = 0; i < want.size(); ++i) want[i] = i;
        EXPECT_EQ(all, want);
    }
}

// Every query returns exactly the stored points inside its rectangle, each once, whatever the tree's
// shape (clustered and duplicate points included).
TEST(Congestion, QueriesAgreeWithAPlainScan) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> coord(-50, 50);
    std::uniform_int_distribution<int> pick(0, 9);
    std::vector<Point> points;
    for (std::size_t i = 0; i < 3000; ++i) {
        double x = coord(rng), y = coord(rng);
        if (pick(rng) == 0) x = y = 1.5;                           // a crowd on one spot
        if (pick(rng) == 1) x = std::round(x), y = std::round(y);  // points on split lines
        points.push_back(Point{i, x, y});
    }
    Quadtree tree = build(points);
    for (int q = 0; q < 300; ++q) {
        double x0 = coord(rng), y0 = coord(rng);
        double w = std::abs(coord(rng)) / 2, h = std::abs(coord(rng)) / 2;
        Rect r{x0, y0, x0 + w, y0 + h};
        std::vector<std::size_t> got;
        quadtree_query(tree, 0, r, got);
        std::vector<std::size_t> want;
        for (const auto& p : points)
            if (r.x0 <= p.x && p.x <= r.x1 && r.y0 <= p.y && p.y <= r.y1) want.push_back(p.index);
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, want) << "query " << q;
    }
}

TEST(Congestion, SquareWindows) {
    using Groups = std::vector<std::vector<std::size_t>>;
    const double d = 5;
    const double over = std::nextafter(d, INF);
    struct Case {
        std::string name;
        std::vector<std::pair<double, double>> xy;
        std::uint64_t min;
        double d;
        Groups want;
    };
    const std::vector<Case> cases = {
        {"exactly +d on x", {{0, 0}, {d, 0}}, 2, d, {{0, 1}}},
        {"exactly -d on y", {{0, 0}, {0, -d}}, 2, d, {{0, 1}}},
        {"just over d", {{0, 0}, {over, 0}}, 2, d, {}},
        {"the corner at d times root 2", {{0, 0}, {d, d}}, 2, d, {{0, 1}}},
        {"nearer in a line, over d on one axis", {{0, 0}, {over, 1}}, 2, d, {}},
        {"a window, not a chain", {{0, 0}, {d, 0}, {2 * d, 0}, {3 * d, 0}}, 2, d, {{0, 1}, {1, 2, 3}}},
        {"members count again in later windows", {{0, 0}, {d, 0}, {2 * d, 0}}, 2, d, {{0, 1}, {1, 2}}},
        {"six identical points, each once",
         std::vector<std::pair<double, double>>(6, {1, 1}),
         2,
         d,
         {{0, 1, 2, 3, 4, 5}}},
        {"below the minimum", {{0, 0}, {1, 0}, {50, 50}}, 3, d, {}},
        {"at the minimum", {{0, 0}, {1, 0}, {50, 50}, {2, 0}}, 3, d, {{0, 1, 3}}},
        {"groups of one at minimum 1", {{0, 0}, {50, 0}}, 1, d, {{0}, {1}}},
        {"a NaN point is never found", {{0, 0}, {NaN, 0}, {1, 1}}, 2, d, {{0, 2}}},
        {"a NaN seed finds nothing, a group only at minimum 0", {{0, 0}, {NaN, 0}}, 0, d, {{0}, {}}},
        {"negative distance", {{0, 0}, {0, 0}}, 1, -1, {}},
        {"negative distance at minimum 0", {{0, 0}, {0, 0}}, 0, -1, {{}, {}}},
        {"NaN distance", {{0, 0}, {0, 0}}, 1, NaN, {}},
        {"infinite distance", {{0, 0}, {1e9, -1e9}, {NaN, 0}}, 2, INF, {{0, 1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(group_indices(points_of(c.xy), c.min, c.d), c.want) << c.name;
}

// The grid's bounds and the tree built late change how much work the grouping does, never its
// groups: seeds and members in the same order as the plain grouping over a full tree, for scenes
// that put points on window edges and cell borders, out of the tree (NaN) or far out, and for
// minimum sizes and distances around and beyond the useful ones.
TEST(Congestion, BoundedGroupingEqualsThePlainOne) {
    using Groups = std::vector<std::pair<std::size_t, std::vector<std::size_t>>>;
    const auto groups_of = [](const std::vector<NearbyGroup>& groups) {
        Groups out;
        for (const auto& g : groups) out.emplace_back(g.seed, g.members);
        return out;
    };
    // Places in degrees go through find_congestion_groups; without them, the points themselves
    // through find_nearby_groups.
    struct Scene {
        std::vector<Coordinates> places;
        std::vector<Point> points;
    };
    using Rng = std::mt19937_64;
    const auto uniform = [](Rng& rng, double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(rng);
    };
    const auto pick = [](Rng& rng, int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    // `count` points, one in `one_in` of them in one of `crowds` crowds of radius 2 around (10 k, -7 k).
    const auto crowded = [&](Rng& rng, std::size_t count, int one_in, int crowds, double spread) {
        std::vector<std::pair<double, double>> xy;
        for (std::size_t i = 0; i < count; ++i) {
            if (pick(rng, one_in) == 0) {
                const double k = pick(rng, crowds);
                xy.emplace_back(10 * k + uniform(rng, -2, 2), -7 * k + uniform(rng, -2, 2));
            } else {
                xy.emplace_back(uniform(rng, -spread, spread), uniform(rng, -spread, spread));
            }
        }
        return xy;
    };
    struct Case {
        std::string name;
        std::function<Scene(Rng&)> make;
    };
    const std::vector<Case> cases = {
        {"dense crowds in a spread",
         [&](Rng& rng) {
             return Scene{{}, points_of(crowded(rng, 1000, 5, 6, 200))};
         }},
        {"uniform spread",
         [&](Rng& rng) {
             return Scene{{}, points_of(crowded(rng, 1000, 1000000, 1, 40))};
         }},
        {"duplicates",
         [&](Rng& rng) {
             std::vector<std::pair<double, double>> spots, xy;
             for (int i = 0; i < 20; ++i) spots.emplace_back(uniform(rng, -8, 8), uniform(rng, -8, 8));
             for (int i = 0; i < 600; ++i) xy.push_back(spots[static_cast<std::size_t>(pick(rng, 20))]);
             return Scene{{}, points_of(xy)};
         }},
        {"on window edges and cell borders (multiples of 3 and 0.75)",
         [&](Rng& rng) {
             std::vector<std::pair<double, double>> xy;
             for (int i = 0; i < 900; ++i) {
                 const double step = pick(rng, 2) == 0 ? 3 : 0.75;
                 xy.emplace_back(step * (pick(rng, 21) - 10), step * (pick(rng, 21) - 10));
             }
             return Scene{{}, points_of(xy)};
         }},
        {"NaN coordinates, the first point too",
         [&](Rng& rng) {
             auto xy = crowded(rng, 800, 3, 3, 30);
             for (std::size_t i = 0; i < xy.size(); ++i) {
                 const int which = i == 0 ? 2 : pick(rng, 6);
                 if (which == 0 || which == 2) xy[i].first = NaN;
                 if (which == 1 || which == 2) xy[i].second = NaN;
             }
             return Scene{{}, points_of(xy)};
         }},
        {"far outliers make the box huge",
         [&](Rng& rng) {
             auto xy = crowded(rng, 300, 2, 4, 20);
             xy[static_cast<std::size_t>(pick(rng, 300))] = {4e12, -1e300};
             xy[static_cast<std::size_t>(pick(rng, 300))] = {1.7e308, 3};  // the box's width just finite
             return Scene{{}, points_of(xy)};
         }},
        {"extents beyond the largest double, infinities",
         [&](Rng& rng) {
             auto xy = crowded(rng, 400, 2, 2, 20);
             xy[10] = {-1.7e308, 0};
             xy[20] = {1.7e308, 5};
             xy[30] = {INF, -INF};
             return Scene{{}, points_of(xy)};
         }},
        {"crowds in degrees, as the cache holds them",
         [&](Rng& rng) {
             Scene scene;
             for (int i = 0; i < 1500; ++i) {
                 const bool crowd = i % 10 == 0;
                 const double centre = 0.001 * (i % 7);
                 scene.places.push_back(
                     Coordinates{31.23 + (crowd ? centre + uniform(rng, -2e-5, 2e-5) : uniform(rng, -0.002, 0.002)),
                                 121.47 + (crowd ? centre + uniform(rng, -2e-5, 2e-5) : uniform(rng, -0.002, 0.002))});
             }
             return scene;
         }},
    };
    const std::vector<double> distances = {
        3, 0.75, 0, -1, NaN, INF, 1e-300, 5e-324, 1e300, 1e6, 4e12, 1e-9, std::numeric_limits<double>::max()};
    Rng rng(27);
    for (const auto& c : cases) {
        Scene scene = c.make(rng);
        if (!scene.places.empty()) scene.points = project_coordinates(scene.places);
        const Quadtree tree = build(scene.points);
        const std::uint64_t n = scene.points.size();
        const std::vector<std::uint64_t> minimums = {0, 1, 2, 5, 9, 10, 40, n / 10, n / 2, n, NO_LOWER_BOUND};
        for (const double d : distances) {
            for (const std::uint64_t min : minimums) {
                const auto want = groups_of(group_nearby_positions(tree, scene.points, min, d));
                const auto got = groups_of(scene.places.empty() ? find_nearby_groups(scene.points, min, d)
                                                                : find_congestion_groups(scene.places, min, d));
                ASSERT_EQ(got, want) << c.name << ", minimum " << min << ", distance " << d;
            }
        }
    }
}

TEST(Congestion, ClustersOfPositions) {
    using Macs = std::vector<std::vector<std::uint64_t>>;
    // Exactly the projected distance is inside; the next double is not.
    const std::vector<Position> pair = {at(31.2, 121.4, 1), at(31.2, 121.4001, 2)};
    const double apart = project_positions(pair)[1].x;
    struct Case {
        std::string name;
        std::vector<Position> positions;
        std::uint64_t min;
        double d;
        Macs want;
    };
    const std::vector<Case> cases = {
        {"empty list, minimum 0", {}, 0, 10, {}},
        {"fewer than the minimum", {at(1, 1, 1)}, 2, 10, {}},
        {"no lower bound in the levels", {at(1, 1, 1), at(1, 1, 2)}, NO_LOWER_BOUND, 10, {}},
        {"exactly the distance apart", pair, 2, apart, {{1, 2}}},
        {"one step further", pair, 2, std::nextafter(apart, 0.0), {}},
        {"five at one spot and one apart",
         {at(1, 1, 1), at(1, 1, 2), at(1, 1, 3), at(1, 1, 4), at(1, 1, 5), at(1.1, 1, 6)},
         2,
         10,
         {{1, 2, 3, 4, 5}}},
        // A tag without a position fix listed first hides no crowd: the plane is laid out around
        // the first position that has one.
        {"NaN first position", {at(NaN, 1, 1), at(1, 1, 2), at(1, 1, 3)}, 1, 10, {{2, 3}}},
        {"NaN first latitude only", {at(NaN, 1, 1), at(1, 1, 2), at(1, 1, 3), at(1, 9, 4)}, 2, 10, {{2, 3}}},
        {"NaN first position at minimum 0", {at(NaN, 1, 1), at(1, 1, 2)}, 0, 10, {{}, {2}}},
        {"no position with a fix", {at(NaN, 1, 1), at(1, NaN, 2)}, 0, 10, {{}, {}}},
        {"NaN longitude elsewhere", {at(1, 1, 1), at(1, NaN, 2), at(1, 1, 3)}, 2, 10, {{1, 3}}},
    };
    for (const auto& c : cases) EXPECT_EQ(cluster_macs(c.positions, c.min, c.d), c.want) << c.name;
}

TEST(Congestion, GroupsCarryWholeCopies) {
    Position a = at(10, 20, 7);
    a.user = "u7";
    a.group = "g";
    a.fence = 3;
    Position b = at(10, 20, 8);
    b.user = "u8";
    auto clusters = find_congestion_clusters(std::vector<Position>{a, b}, 2, 1);
    ASSERT_EQ(clusters.size(), 1u);
    ASSERT_EQ(clusters[0].size(), 2u);
    EXPECT_EQ(clusters[0][0].user, "u7");
    EXPECT_EQ(clusters[0][0].group, std::optional<std::string>("g"));
    EXPECT_EQ(clusters[0][0].fence, 3);
    EXPECT_EQ(clusters[0][1].user, "u8");
}

}  // namespace
}  // namespace tarnwick::congestion
