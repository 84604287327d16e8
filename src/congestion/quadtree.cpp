// Point quadtree of the congestion grouping.
#include "congestion/quadtree.hpp"

#include <cmath>

namespace tarnwick::congestion {

namespace {

bool inside(const Rect& r, const Point& p) { return r.x0 <= p.x && p.x <= r.x1 && r.y0 <= p.y && p.y <= r.y1; }

std::size_t quadrant(const QuadtreeNode& node, const Point& p) {
    return (p.x > node.mid_x ? 1u : 0u) + (p.y > node.mid_y ? 2u : 0u);
}

// Infinite bounds on both sides give a NaN middle, which no point could be sorted by.
bool can_split(const QuadtreeNode& node) {
    const double mid_x = (node.bounds.x0 + node.bounds.x1) * 0.5;
    const double mid_y = (node.bounds.y0 + node.bounds.y1) * 0.5;
    return node.depth < MAX_DEPTH && !std::isnan(mid_x) && !std::isnan(mid_y);
}

void split(Quadtree& tree, std::size_t at) {
    const std::size_t first = tree.nodes.size();
    {
        QuadtreeNode& node = tree.nodes[at];
        node.mid_x = (node.bounds.x0 + node.bounds.x1) * 0.5;
        node.mid_y = (node.bounds.y0 + node.bounds.y1) * 0.5;
    }
    const QuadtreeNode parent = tree.nodes[at];  // copied: the node list grows below
    const Rect& b = parent.bounds;
    const std::uint8_t depth = static_cast<std::uint8_t>(parent.depth + 1);
    const Rect quadrants[4] = {
        {b.x0, b.y0, parent.mid_x, parent.mid_y},
        {parent.mid_x, b.y0, b.x1, parent.mid_y},
        {b.x0, parent.mid_y, parent.mid_x, b.y1},
        {parent.mid_x, parent.mid_y, b.x1, b.y1},
    };
    for (const Rect& r : quadrants) {
        QuadtreeNode child;
        child.bounds = r;
        child.depth = depth;
        tree.nodes.push_back(std::move(child));
    }
    QuadtreeNode& node = tree.nodes[at];
    node.first_child = first;
    // At most four points into four empty leaves: none of them splits again here.
    for (std::size_t p : node.points) tree.nodes[first + quadrant(node, tree.points[p])].points.push_back(p);
    node.points.clear();
    node.points.shrink_to_fit();
}

}  // namespace

Quadtree::Quadtree(std::span<const Point> list, Rect bounds) : points(list) {
    QuadtreeNode root;
    root.bounds = bounds;
    nodes.push_back(std::move(root));
}

void quadtree_insert(Quadtree& tree, std::size_t node, std::size_t point) {
    const Point& p = tree.points[point];
    if (!inside(tree.nodes.at(node).bounds, p)) return;
    for (;;) {
        if (tree.nodes[node].first_child == 0) {
            QuadtreeNode& leaf = tree.nodes[node];
            if (leaf.points.size() < LEAF_CAPACITY || !can_split(leaf)) {
                leaf.points.push_back(point);
                return;
            }
            split(tree, node);
        }
        const QuadtreeNode& inner = tree.nodes[node];
        node = inner.first_child + quadrant(inner, p);
    }
}

void quadtree_query(const Quadtree& tree, std::size_t node, const Rect& window, std::vector<std::size_t>& out) {
    const QuadtreeNode& n = tree.nodes.at(node);
    const Rect& b = n.bounds;
    if (b.x0 > window.x1 || window.x0 > b.x1 || b.y0 > window.y1 || window.y0 > b.y1) return;
    if (n.first_child != 0) {
        for (std::size_t q = 0; q < 4; ++q) quadtree_query(tree, n.first_child + q, window, out);
        return;
    }
    for (std::size_t p : n.points)
        if (inside(window, tree.points[p])) out.push_back(p);
}

}  // namespace tarnwick::congestion
