// Remote paths of the register and memory access functions: one request and
// one reply each on the connection socket, whatever the interface type.
#pragma once

#include <cstdint>

namespace hvx::remote {

// Register value, or 0xFFFFFFFF when the exchange failed.
std::uint32_t remote_reg_read(int index);
// 1 when the reply arrived, 0 when the exchange failed.
int remote_reg_write(int index, std::uint32_t value);
// The receive loop's result for size bytes straight into destination
// (size, 0 when the server closed first), or -1 when the exchange failed.
int remote_mem_read(std::uint32_t address, std::uint32_t size, void *destination);
// The address the server reports for offset, zero-extended; null on failure.
void *remote_mem_vaddr(int offset);

}  // namespace hvx::remote
