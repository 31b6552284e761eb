// Key pairs for comma joins. `FROM a, b WHERE a.x = b.y` reads as the cross
// product of a and b filtered by WHERE; run that way its cost grows with the
// product of the two tables. The same query written `FROM a JOIN b ON
// a.x = b.y` runs as a hash join on the key pair. This pass gives the comma
// form the JOIN form's plan: each WHERE conjunct `p.c = q.d` whose two
// qualified columns name two different FROM items of the block moves into
// the ON condition of the later item's join, and that join becomes an inner
// join, so that the join chain extracts the pair as a key.
//
// The rows are those of the cross product filtered by WHERE: an inner join's
// ON condition and a WHERE conjunct select the same rows, and a comparison of
// two columns cannot fail, so no error moves with it (a NULL key matches
// nothing in either place). As with a JOIN condition, a row that the pair
// leaves out is not filtered by the rest of WHERE, so an error the rest of
// WHERE would raise on that row only is not raised. Only joins written
// without a condition (a comma item or CROSS JOIN, not LATERAL) receive
// pairs, and only when no RIGHT or FULL join follows them, so outer joins
// keep their reading and their order. The remaining conjuncts keep their
// written order.
//
// An equality computed from the columns of one item on each side
// (`a.x + 1 = b.y`, `a.s || '' = b.s`: qualified columns, literals and
// parameters under arithmetic, concatenation, unary minus and casts) moves
// the same way, so that the join can hash the computed keys, but only when
// every conjunct of WHERE moves and the computed ones all into one join:
// such an equality may fail, and there the join's pairs evaluate it in the
// order the rows of the product would, with nothing left in WHERE to fail
// first.
//
// Runs once the block's table qualifiers are canonical (the qualifier pass
// rewrites each to the lower-case alias or name of the FROM item it names),
// so a qualifier is matched to an item by plain comparison.
#pragma once

#include "sql/tree/tree.hpp"

namespace viduvurar::sql {

// Adopts the key pairs of one SELECT block (not its nested queries).
void adopt_comma_join_keys(SelectStmt& s);

}  // namespace viduvurar::sql
