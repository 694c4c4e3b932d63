#include "records.h"

#include "plu_record.h"
#include "promo_record.h"

namespace store {

int record_size(Kind kind)
{
    return kind == Kind::plu ? plu::record_size : promo::record_size;
}

const char *kind_name(Kind kind)
{
    return kind == Kind::plu ? "plu" : "promotions";
}

} // namespace store
