-- Wireshark dissector for the conversation of a brinehost board and its host, over the
-- USB traces that MPUSBAPI_TRACE writes (or any usbmon capture of the board).
--
--   endpoint 1 IN  (0x81): the board's 64-byte requests, and the data of a REQ_WRITE
--   endpoint 1 OUT (0x01): the host's replies, each paired with the request it answers
--   endpoint 2 OUT (0x02): download blocks (header packet, continuations, the empty block
--                          that ends a download) and the two SVF word blocks
--
-- Registered on the board's vendor and product ids (ffe0:3b5c), which Wireshark learns
-- from the device descriptor at the start of the trace; the preference "Product ids"
-- adds others (a board started with other ids). Filter fields: brinehost.request ==
-- "REQ_DOWNLOAD", brinehost.block.address == 0x9d000000, brinehost.name contains "log".

local brine = Proto("brinehost", "brinehost board protocol")

local REQUEST_SIZE = 64
local PACKET_SIZE = 64
local HEADER_DATA = 56
local SVF_FIRST_BYTES = 13824
local SVF_SECOND_BYTES = 1024
local DEFAULT_PRODUCT = 0xffe03b5c

local CODES = {
  [0] = "REQ_OPEN", [1] = "REQ_CLOSE", [2] = "REQ_READ", [3] = "REQ_WRITE", [4] = "REQ_SEEK",
  [5] = "REQ_PRINT", [6] = "REQ_GETS", [7] = "REQ_STATUS", [8] = "REQ_END",
  [10] = "REQ_DOWNLOAD", [11] = "REQ_SVF", [12] = "REQ_KEY", [15] = "REQ_FLUSH",
}
local ORIGINS = { [0] = "start of file", [1] = "current position", [2] = "end of file" }

local f = {
  request = ProtoField.string("brinehost.request", "Request"),
  code = ProtoField.uint8("brinehost.code", "Code", base.DEC),
  number = ProtoField.uint32("brinehost.request_number", "Request number"),
  open_flags = ProtoField.uint8("brinehost.open_flags", "Open flags", base.HEX),
  name = ProtoField.string("brinehost.name", "File name"),
  fd = ProtoField.int32("brinehost.descriptor", "File descriptor"),
  length = ProtoField.uint32("brinehost.length", "Length"),
  offset = ProtoField.int32("brinehost.offset", "Offset"),
  origin = ProtoField.int32("brinehost.origin", "Origin", base.DEC, ORIGINS),
  text = ProtoField.string("brinehost.text", "Text"),
  image_base = ProtoField.uint32("brinehost.image_base", "Image base", base.HEX),
  write_data = ProtoField.bytes("brinehost.write_data", "Data to write"),
  reply_in = ProtoField.framenum("brinehost.reply_in", "Reply in", base.NONE, frametype.RESPONSE),
  reply_to = ProtoField.framenum("brinehost.reply_to", "Reply to the request in", base.NONE,
                                 frametype.REQUEST),
  reply_of = ProtoField.string("brinehost.reply", "Reply to"),
  word = ProtoField.int32("brinehost.reply.word", "Reply word"),
  failed = ProtoField.bool("brinehost.reply.failed", "Failed"),
  pending = ProtoField.uint8("brinehost.status.pending", "Download pending"),
  program = ProtoField.string("brinehost.status.program", "Program name"),
  arg1 = ProtoField.string("brinehost.status.arg1", "Argument 1"),
  arg2 = ProtoField.string("brinehost.status.arg2", "Argument 2"),
  arg3 = ProtoField.string("brinehost.status.arg3", "Argument 3"),
  arg4 = ProtoField.string("brinehost.status.arg4", "Argument 4"),
  read_data = ProtoField.bytes("brinehost.read_data", "Data read"),
  line = ProtoField.string("brinehost.line", "Line typed"),
  key_state = ProtoField.uint16("brinehost.key.state", "Control-key state", base.HEX),
  key_down = ProtoField.uint8("brinehost.key.down", "Key down"),
  key_code = ProtoField.uint8("brinehost.key.code", "Virtual-key code", base.HEX),
  reply_part = ProtoField.bytes("brinehost.reply.part", "Part of the reply"),
  block = ProtoField.uint32("brinehost.block", "Block number"),
  block_address = ProtoField.uint32("brinehost.block.address", "Address", base.HEX),
  block_length = ProtoField.uint32("brinehost.block.length", "Length"),
  block_last = ProtoField.uint32("brinehost.block.last", "Last address", base.HEX),
  block_range = ProtoField.string("brinehost.block.range", "Address range"),
  block_end = ProtoField.bool("brinehost.block.end", "End of the download"),
  continuation = ProtoField.uint32("brinehost.block.continuation", "Continuation packet"),
  block_bytes = ProtoField.bytes("brinehost.block.bytes", "Block bytes"),
  filler = ProtoField.bytes("brinehost.block.filler", "Filler"),
  block_data = ProtoField.bytes("brinehost.block.data", "Reassembled block"),
  block_frames = ProtoField.string("brinehost.block.frames", "Packets in frames"),
  svf_block = ProtoField.uint8("brinehost.svf.block", "SVF word block"),
  svf_words = ProtoField.uint32("brinehost.svf.words", "Words"),
  svf_data = ProtoField.bytes("brinehost.svf.data", "SVF words"),
}
local field_list = {}
for _, field in pairs(f) do field_list[#field_list + 1] = field end
brine.fields = field_list

local e_malformed = ProtoExpert.new("brinehost.malformed", "Malformed request",
                                    expert.group.MALFORMED, expert.severity.ERROR)
local e_ignored = ProtoExpert.new("brinehost.ignored", "Not a request code: the host ignores it",
                                  expert.group.PROTOCOL, expert.severity.WARN)
local e_failure = ProtoExpert.new("brinehost.failure", "The host answered -1 (failure)",
                                  expert.group.RESPONSE_CODE, expert.severity.NOTE)
local e_unpaired = ProtoExpert.new("brinehost.unpaired", "Host data that answers no request",
                                   expert.group.SEQUENCE, expert.severity.WARN)
local e_unanswered = ProtoExpert.new("brinehost.unanswered",
                                     "The board asked again before this request was answered",
                                     expert.group.SEQUENCE, expert.severity.WARN)
brine.experts = { e_malformed, e_ignored, e_failure, e_unpaired, e_unanswered }

brine.prefs.products = Pref.string("Product ids",
                                   "", "More vendor:product pairs to decode, e.g. 1234:5678,abcd:0001")

local usb_ep = Field.new("usb.endpoint_address")
local usb_type = Field.new("usb.urb_type")
local usb_transfer = Field.new("usb.transfer_type")
local usb_bus = Field.new("usb.bus_id")
local usb_device = Field.new("usb.device_address")

-- What the first, in-order pass learned of each frame, kept for every later redisplay.
local frames = {}
local devices = {}

local function reset_state()
  frames = {}
  devices = {}
end

local function device_state(key)
  local d = devices[key]
  if d == nil then
    d = { requests = 0, pending = {}, write_left = 0, write_request = nil,
          blocks = 0, block = nil, svf_owed = 0, svf = nil, svf_left = 0 }
    devices[key] = d
  end
  return d
end

-- A text field: up to its first zero byte or the end of its field.
local function text_at(tvb, offset, size)
  local bytes = tvb:range(offset, size):bytes()
  local length = size
  for i = 0, size - 1 do
    if bytes:get_index(i) == 0 then length = i break end
  end
  return length, tvb:range(offset, length):string()
end

local function reply_size(code, tvb)
  if code == 0 or code == 1 or code == 4 or code == 11 or code == 12 then return 4 end
  if code == 7 then return 64 end
  if code == 2 then return tvb:range(8, 4):le_uint() end
  if code == 6 then return -1 end  -- up to and including its zero byte
  return nil
end

-- A text as the info column can show it: control characters written as escapes.
local function printable(text)
  return (text:gsub("[%c\\]", function(c)
    if c == "\n" then return "\\n" end
    if c == "\r" then return "\\r" end
    if c == "\t" then return "\\t" end
    if c == "\\" then return "\\\\" end
    return string.format("\\x%02x", c:byte())
  end))
end

-- Request summary for the info column and the reply's "Reply to" line.
local function summarize(code, tvb)
  local name = CODES[code] or string.format("code %d", code)
  if code == 0 then
    local _, text = text_at(tvb, 2, 62)
    return string.format("%s name=%s flags=0x%02x", name, text, tvb:range(1, 1):uint())
  elseif code == 1 then
    return string.format("%s fd=%d", name, tvb:range(4, 4):le_int())
  elseif code == 2 or code == 3 then
    return string.format("%s fd=%d length=%d", name, tvb:range(4, 4):le_int(),
                         tvb:range(8, 4):le_uint())
  elseif code == 4 then
    return string.format("%s fd=%d offset=%d origin=%d", name, tvb:range(4, 4):le_int(),
                         tvb:range(8, 4):le_int(), tvb:range(12, 4):le_int())
  elseif code == 5 then
    local _, text = text_at(tvb, 1, 63)
    return string.format("%s \"%s\"", name, printable(text))
  elseif code == 10 then
    local _, text = text_at(tvb, 5, 58)
    return string.format("%s %s base=0x%08X", name, text, tvb:range(1, 4):le_uint())
  elseif code == 11 then
    local _, text = text_at(tvb, 1, 63)
    return string.format("%s %s", name, text)
  end
  return name
end

---------------------------------------------------------------------------------------
-- First pass: the conversation's state, frame by frame in capture order.

local function learn_request(d, tvb, number)
  local length = tvb:len()
  if d.write_left > 0 then
    local take = math.min(length, d.write_left)
    d.write_left = d.write_left - take
    return { { kind = "write_data", request = d.write_request, from = 0, size = take } }
  end
  local units = {}
  for _, p in ipairs(d.pending) do
    local r = d.request_frames[p.number]
    if r then r.unanswered = true end
  end
  d.pending = {}
  d.requests = d.requests + 1
  local code = tvb:range(0, 1):uint()
  local unit = { kind = "request", number = d.requests, code = code, short = length < REQUEST_SIZE,
                 summary = length >= REQUEST_SIZE and summarize(code, tvb) or nil, frame = number }
  d.request_frames = d.request_frames or {}
  d.request_frames[d.requests] = unit
  units[1] = unit
  if length < REQUEST_SIZE then return units end
  local size = reply_size(code, tvb)
  if size ~= nil then
    d.pending[1] = { number = d.requests, code = code, size = size, got = 0, unit = unit,
                     summary = unit.summary }
  end
  if code == 3 then
    d.write_left = tvb:range(8, 4):le_uint()
    d.write_request = d.requests
  end
  return units
end

local function learn_reply(d, tvb, number)
  local units = {}
  local at = 0
  local length = tvb:len()
  while at < length do
    local p = d.pending[1]
    if p == nil then
      units[#units + 1] = { kind = "unpaired", from = at, size = length - at }
      break
    end
    local take = length - at
    if p.size >= 0 then
      take = math.min(take, p.size - p.got)
    else
      for i = at, length - 1 do
        if tvb:range(i, 1):uint() == 0 then take = i - at + 1 break end
      end
    end
    local whole = p.got == 0 and (p.size < 0 and tvb:range(at + take - 1, 1):uint() == 0
                                  or take == p.size)
    units[#units + 1] = { kind = "reply", request = p.number, code = p.code, from = at,
                          size = take, whole = whole, summary = p.summary,
                          request_frame = p.unit.frame }
    p.unit.reply_frame = p.unit.reply_frame or number
    p.got = p.got + take
    at = at + take
    local done = (p.size >= 0 and p.got >= p.size) or
                 (p.size < 0 and tvb:range(at - 1, 1):uint() == 0)
    if done then
      table.remove(d.pending, 1)
      if p.code == 11 and whole and tvb:range(at - 4, 4):le_int() ~= 0 then
        d.svf_owed = d.svf_owed + 1
      end
    end
  end
  return units
end

local function note_frame(b, number)
  if b.frames[#b.frames] ~= number then b.frames[#b.frames + 1] = number end
end

local function finish_block(d, units, number)
  local b = d.block
  note_frame(b, number)
  units[#units + 1] = { kind = "block_done", block = b }
  d.block = nil
end

local function learn_svf(d, tvb, at, units)
  if d.svf == nil then
    d.svf = 1
    d.svf_left = SVF_FIRST_BYTES
  end
  local take = math.min(tvb:len() - at, d.svf_left)
  units[#units + 1] = { kind = "svf", which = d.svf, from = at, size = take,
                        start = (d.svf == 1 and SVF_FIRST_BYTES or SVF_SECOND_BYTES) - d.svf_left }
  d.svf_left = d.svf_left - take
  if d.svf_left == 0 then
    if d.svf == 1 then
      d.svf = 2
      d.svf_left = SVF_SECOND_BYTES
    else
      d.svf = nil
      d.svf_owed = d.svf_owed - 1
    end
  end
  return at + take
end

local function learn_bulk(d, tvb, number)
  local units = {}
  local at = 0
  local length = tvb:len()
  while at < length do
    if d.block == nil and (d.svf ~= nil or d.svf_owed > 0) then
      at = learn_svf(d, tvb, at, units)
    elseif d.block == nil then
      local size = math.min(PACKET_SIZE, length - at)
      if size < 8 then
        units[#units + 1] = { kind = "stray", from = at, size = size }
        break
      end
      d.blocks = d.blocks + 1
      local address = tvb:range(at, 4):le_uint()
      local block_length = tvb:range(at + 4, 4):le_uint()
      local b = { number = d.blocks, address = address, length = block_length,
                  data = ByteArray.new(), frames = {} }
      local carried = math.min(block_length, HEADER_DATA, size - 8)
      if carried > 0 then b.data:append(tvb:range(at + 8, carried):bytes()) end
      units[#units + 1] = { kind = "header", block = b, from = at, size = size, carried = carried }
      at = at + size
      d.block = b
      if block_length <= HEADER_DATA then
        finish_block(d, units, number)
      else
        b.got = HEADER_DATA
        b.continuation = 0
        note_frame(b, number)
      end
    else
      local b = d.block
      local size = math.min(PACKET_SIZE, length - at)
      local carried = math.min(size, b.length - b.got)
      b.continuation = b.continuation + 1
      b.data:append(tvb:range(at, carried):bytes())
      units[#units + 1] = { kind = "continuation", block = b, index = b.continuation, from = at,
                            size = size, carried = carried, offset = b.got }
      b.got = b.got + carried
      at = at + size
      if b.got >= b.length then finish_block(d, units, number) else note_frame(b, number) end
    end
  end
  return units
end

---------------------------------------------------------------------------------------
-- Display, from what the first pass learned.

local function range_text(b)
  if b.length == 0 then return "none" end
  return string.format("0x%08X-0x%08X", b.address, (b.address + b.length - 1) % 0x100000000)
end

local function show_request(tvb, tree, unit, pinfo)
  local code = unit.code
  local name = CODES[code] or string.format("code %d", code)
  local t = tree:add(brine, tvb(), string.format("Request %d: %s", unit.number, name))
  t:add(f.number, unit.number):set_generated()
  t:add(f.request, name):set_generated()
  t:add(f.code, tvb(0, 1))
  if unit.short then
    t:add_proto_expert_info(e_malformed, string.format(
      "Malformed request: %d bytes, a request has 64 (the host reads the rest from the last one)",
      tvb:len()))
    return name .. " (malformed)"
  end
  if CODES[code] == nil then t:add_proto_expert_info(e_ignored) end
  if code == 0 then
    t:add(f.open_flags, tvb(1, 1))
    local size = text_at(tvb, 2, 62)
    t:add(f.name, tvb(2, math.max(size, 1)), tvb(2, size):string())
  elseif code == 1 then
    t:add_le(f.fd, tvb(4, 4))
  elseif code == 2 or code == 3 then
    t:add_le(f.fd, tvb(4, 4))
    t:add_le(f.length, tvb(8, 4))
  elseif code == 4 then
    t:add_le(f.fd, tvb(4, 4))
    t:add_le(f.offset, tvb(8, 4))
    local origin = t:add_le(f.origin, tvb(12, 4))
    local value = tvb(12, 4):le_int()
    if value < 0 or value > 2 then
      origin:add_proto_expert_info(e_malformed, "Malformed request: origin must be 0, 1 or 2")
    end
  elseif code == 5 then
    local size = text_at(tvb, 1, 63)
    t:add(f.text, tvb(1, math.max(size, 1)), tvb(1, size):string())
  elseif code == 10 then
    t:add_le(f.image_base, tvb(1, 4))
    local size = text_at(tvb, 5, 58)
    t:add(f.name, tvb(5, math.max(size, 1)), tvb(5, size):string())
  elseif code == 11 then
    local size = text_at(tvb, 1, 63)
    t:add(f.name, tvb(1, math.max(size, 1)), tvb(1, size):string())
  end
  if unit.reply_frame then t:add(f.reply_in, unit.reply_frame) end
  if unit.unanswered then t:add_proto_expert_info(e_unanswered) end
  return unit.summary
end

local function word_text(value, code)
  if value == -1 then return "-1 (failure)" end
  if code == 0 then return "descriptor " .. value end
  if code == 4 then return "position " .. value end
  if code == 11 then return value == 0 and "0 words" or (value .. " (words follow on endpoint 2)") end
  return tostring(value)
end

local function show_reply_fields(r, t, unit)
  local code = unit.code
  if code == 0 or code == 1 or code == 4 or code == 11 then
    local value = r:le_int()
    local item = t:add_le(f.word, r)
    item:append_text(" (" .. word_text(value, code) .. ")")
    if value == -1 then
      t:add(f.failed, true):set_generated()
      item:add_proto_expert_info(e_failure)
    end
    return word_text(value, code)
  elseif code == 7 then
    t:add(f.pending, r(0, 1))
    local fields = { { f.program, 1, 12 }, { f.arg1, 13, 21 }, { f.arg2, 34, 10 },
                     { f.arg3, 44, 10 }, { f.arg4, 54, 10 } }
    for _, field in ipairs(fields) do
      local size = text_at(r, field[2], field[3])
      t:add(field[1], r(field[2], math.max(size, 1)), r(field[2], size):string())
    end
    local _, program = text_at(r, 1, 12)
    return string.format("pending %d, program \"%s\"", r(0, 1):uint(), program)
  elseif code == 12 then
    t:add_le(f.key_state, r(0, 2))
    t:add(f.key_down, r(2, 1))
    t:add(f.key_code, r(3, 1))
    if r:uint() == 0 then return "no key" end
    return string.format("key 0x%02x %s", r(3, 1):uint(), r(2, 1):uint() == 1 and "down" or "up")
  elseif code == 2 then
    if r:len() > 0 then t:add(f.read_data, r) end
    return string.format("%d bytes", r:len())
  elseif code == 6 then
    t:add(f.line, r, r(0, r:len() - 1):string())
    return string.format("line \"%s\"", r(0, r:len() - 1):string())
  end
  return ""
end

local function show_reply(tvb, tree, unit)
  local r = tvb(unit.from, unit.size)
  local name = CODES[unit.code] or "?"
  local t = tree:add(brine, r, string.format("Reply to request %d (%s)", unit.request, name))
  t:add(f.reply_of, unit.summary):set_generated()
  t:add(f.number, unit.request):set_generated()
  t:add(f.reply_to, unit.request_frame)
  if not unit.whole then
    t:add(f.reply_part, r)
    return "part of the reply to " .. name
  end
  return unit.summary .. " -> " .. show_reply_fields(r, t, unit)
end

local function show_block_done(tree, unit)
  local b = unit.block
  local frame_list = {}
  for _, n in ipairs(b.frames) do frame_list[#frame_list + 1] = tostring(n) end
  local t = tree:add(brine, string.format("Block %d reassembled: 0x%08X + %d (%s)", b.number,
                                          b.address, b.length, range_text(b)))
  t:add(f.block, b.number):set_generated()
  t:add(f.block_address, b.address):set_generated()
  t:add(f.block_length, b.length):set_generated()
  t:add(f.block_range, range_text(b)):set_generated()
  t:add(f.block_frames, table.concat(frame_list, ", ")):set_generated()
  if b.length > 0 then
    t:add(f.block_last, (b.address + b.length - 1) % 0x100000000):set_generated()
    local data = b.data:tvb(string.format("Block %d", b.number))
    t:add(f.block_data, data())
  end
end

local function show_header(tvb, tree, unit)
  local b = unit.block
  local r = tvb(unit.from, unit.size)
  local t
  if b.length == 0 then
    t = tree:add(brine, r, string.format("Empty block (address 0x%08X): end of the download",
                                         b.address))
    t:add(f.block_end, true):set_generated()
  else
    t = tree:add(brine, r, string.format("Block %d header: 0x%08X + %d", b.number, b.address,
                                         b.length))
  end
  t:add(f.block, b.number):set_generated()
  t:add_le(f.block_address, r(0, 4))
  t:add_le(f.block_length, r(4, 4))
  if unit.carried > 0 then t:add(f.block_bytes, r(8, unit.carried)) end
  if unit.size > 8 + unit.carried then t:add(f.filler, r(8 + unit.carried)) end
  if b.length == 0 then return string.format("end block (0x%08X)", b.address) end
  return string.format("block %d 0x%08X + %d", b.number, b.address, b.length)
end

local function show_continuation(tvb, tree, unit)
  local b = unit.block
  local r = tvb(unit.from, unit.size)
  local t = tree:add(brine, r, string.format("Block %d continuation %d: bytes %d-%d", b.number,
                                             unit.index, unit.offset,
                                             unit.offset + unit.carried - 1))
  t:add(f.block, b.number):set_generated()
  t:add(f.continuation, unit.index):set_generated()
  t:add(f.block_bytes, r(0, unit.carried))
  if unit.size > unit.carried then t:add(f.filler, r(unit.carried)) end
  return nil
end

local function show_svf(tvb, tree, unit)
  local r = tvb(unit.from, unit.size)
  local t = tree:add(brine, r, string.format("SVF word block %d: bytes %d-%d", unit.which,
                                             unit.start, unit.start + unit.size - 1))
  t:add(f.svf_block, unit.which):set_generated()
  t:add(f.svf_words, math.floor(unit.size / 2)):set_generated()
  t:add(f.svf_data, r)
  return string.format("SVF word block %d, %d words", unit.which, math.floor(unit.size / 2))
end

local function show(tvb, pinfo, tree, units)
  local info = {}
  local continuations = 0
  for _, unit in ipairs(units) do
    local text
    if unit.kind == "request" then
      text = show_request(tvb, tree, unit, pinfo)
    elseif unit.kind == "write_data" then
      local t = tree:add(brine, tvb(unit.from, unit.size),
                         string.format("Data of request %d (REQ_WRITE)", unit.request))
      t:add(f.write_data, tvb(unit.from, unit.size))
      text = string.format("data to write, %d bytes", unit.size)
    elseif unit.kind == "reply" then
      text = show_reply(tvb, tree, unit)
    elseif unit.kind == "unpaired" then
      local t = tree:add(brine, tvb(unit.from, unit.size), "Host data that answers no request")
      t:add_proto_expert_info(e_unpaired)
      text = "data answering no request"
    elseif unit.kind == "header" then
      text = show_header(tvb, tree, unit)
    elseif unit.kind == "continuation" then
      show_continuation(tvb, tree, unit)
      continuations = continuations + 1
    elseif unit.kind == "block_done" then
      show_block_done(tree, unit)
      if unit.block.length > HEADER_DATA then
        text = string.format("block %d 0x%08X + %d complete (%s)", unit.block.number,
                             unit.block.address, unit.block.length, range_text(unit.block))
      end
    elseif unit.kind == "svf" then
      text = show_svf(tvb, tree, unit)
    elseif unit.kind == "stray" then
      tree:add(brine, tvb(unit.from, unit.size), "Bytes too short for a block header")
      text = "stray bytes"
    end
    if text then info[#info + 1] = text end
  end
  if continuations > 0 and #info == 0 then
    info[1] = string.format("%d continuation packet%s", continuations,
                            continuations == 1 and "" or "s")
  end
  pinfo.cols.protocol = "BRINEHOST"
  pinfo.cols.info = table.concat(info, "; ")
end

function brine.dissector(tvb, pinfo, tree)
  if usb_transfer() == nil or usb_transfer()() ~= 3 or tvb:len() == 0 then return 0 end
  local endpoint = usb_ep()()
  local urb_type = usb_type()()
  local submit = urb_type == "S" or urb_type == string.byte("S")
  local units = frames[pinfo.number]
  if units == nil then
    if pinfo.visited then return 0 end
    local d = device_state(string.format("%d.%d", usb_bus()(), usb_device()()))
    if endpoint == 0x81 and not submit then
      units = learn_request(d, tvb, pinfo.number)
    elseif endpoint == 0x01 and submit then
      units = learn_reply(d, tvb, pinfo.number)
    elseif endpoint == 0x02 and submit then
      units = learn_bulk(d, tvb, pinfo.number)
    else
      return 0
    end
    frames[pinfo.number] = units
  end
  show(tvb, pinfo, tree, units)
  return tvb:len()
end

function brine.init()
  reset_state()
end

local products = DissectorTable.get("usb.product")
products:add(DEFAULT_PRODUCT, brine)

function brine.prefs_changed()
  for vendor, product in string.gmatch(brine.prefs.products, "(%x+):(%x+)") do
    products:add(tonumber(vendor, 16) * 0x10000 + tonumber(product, 16), brine)
  end
end
