// The engine's trees: expressions, queries and statements.
#pragma once

#include "sql/tree/expr.hpp"
#include "sql/tree/query.hpp"
#include "sql/tree/statement.hpp"
