// The menu commands that change the PLU file: update, insert, write part.
#include "plutest.h"

#include "byte_fields.h"
#include "plu_record.h"

#include <cstdio>
#include <cstring>

namespace {

// The POS name that write part stores: 19 characters and the zero byte,
// exactly the 20 bytes of name_in_pos.
const char write_part_name[plu::name_in_pos_size + 1] = "*write part* V7    ";
static_assert(sizeof write_part_name - 1 == plu::name_in_pos_size, "write part fills name_in_pos");

void add_one(int offset)
{
    put_le32(plu_buffer + offset, get_le32(plu_buffer + offset) + 1u);  // wraps at 32 bits
}

void set_part(unsigned offset, unsigned length)
{
    request_set16(&request_block, RB_PART_OFFSET, offset);
    request_set16(&request_block, RB_PART_LENGTH, length);
}

} // namespace

void update_plu()
{
    enter_plu_number(plu_buffer);
    const Status read_status = plu_request(epluread);
    if (read_status != 0) {
        report_status(read_status);  // nothing to change: no write
        return;
    }

    plu_buffer[plu::name_in_pos] = static_cast<unsigned char>(plu_buffer[plu::name_in_pos] + 1);
    add_one(plu::price);
    add_one(plu::second_price);
    add_one(plu::new_field);

    // The offset is 0 here (write part clears it).  The length stays set
    // after the write: later requests carry it until a write part.
    request_set16(&request_block, RB_PART_LENGTH, plu::update_part_length);
    report_status(plu_request(epluwritepart));
    show_plu();  // whatever the write's status
}

void insert_plu()
{
    std::puts("enter  filler value :(0-255)");
    const std::int32_t filler = ask_decimal();
    std::memset(plu_buffer, static_cast<unsigned char>(filler), sizeof plu_buffer);

    std::puts("enter new fields value");
    const std::uint32_t new_field = ask_unsigned();
    put_le32(plu_buffer + plu::new_field, new_field);
    for (int i = 0; i < plu::new_fields_count; ++i)
        put_le32(plu_buffer + plu::new_fields + 4 * i, new_field);

    plu_buffer[plu::insert_flag] = 1;

    std::puts("enter price");
    put_le32(plu_buffer + plu::price, ask_unsigned());

    // Four typed hex digits become the department's four packed digits;
    // the arithmetic is on the signed value, as the field was always made.
    std::puts("enter department");
    const std::int32_t department = static_cast<std::int32_t>(ask_hex());
    plu_buffer[plu::department] = static_cast<unsigned char>(department / 256);
    plu_buffer[plu::department + 1] = static_cast<unsigned char>(department % 256);

    // The name is cut to fit name_in_pos with its zero byte; name gets the
    // same text and zero byte.
    std::puts("enter pos name ");
    char *pos_name = reinterpret_cast<char *>(plu_buffer + plu::name_in_pos);
    const std::size_t length = ask_word(pos_name, plu::name_in_pos_size);
    std::memcpy(plu_buffer + plu::name, pos_name, length + 1);

    enter_plu_number(plu_buffer);
    const Status status = plu_request(epluinsert);
    report_status(status);
    if (status == 0)
        show_plu();
}

void write_part()
{
    // The record is not read first: only the key and the name are meant,
    // and only the name is written.
    enter_plu_number(plu_buffer);
    std::memcpy(plu_buffer + plu::name_in_pos, write_part_name, plu::name_in_pos_size);

    set_part(plu::name_in_pos, plu::name_in_pos_size);
    const Status status = plu_request(epluwritepart);
    set_part(0, 0);

    report_status(status);
    if (status == 0)
        show_plu();
}
