#pragma once
// The "like" restriction: the operand's text occurs in the target's text,
// letter case ignored; an empty operand matches every text. Stateless.
#include "db/Filter.h"

class StrLike : public Filter::Matcher {
public:
    bool matches(DataSet target, DataSet operand) override;
};
