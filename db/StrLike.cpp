/*
 * Leaves the comparison to StringUtils::like, the target's text coming first.
 */
#include "db/StrLike.h"

#include "common/StringUtils.h"

bool StrLike::matches(DataSet target, DataSet operand) {
    return StringUtils::like(target.value(), operand.value());
}
