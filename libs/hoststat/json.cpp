// JSON form of the host-statistics records: every key, zero values included, in this order.
#include "libs/hoststat/hoststat.hpp"

namespace qarn::hoststat {

// The values are passed on as memory() left them and nothing is checked or computed here. That
// function assigns neither wired nor laundry, so those two come out with the value HostMemory
// starts them with.
void write_json(json::Writer& w, const HostMemory& m) {
  w.begin_object();
  w.field("total", m.total);
  w.field("available", m.available);
  w.field("used", m.used);
  w.field("usedPercent", m.used_percent);
  w.field("free", m.free);
  w.field("active", m.active);
  w.field("inactive", m.inactive);
  w.field("wired", m.wired);
  w.field("laundry", m.laundry);
  w.field("buffers", m.buffers);
  // The record's cached figure already contains sreclaimable, which is written again under its own
  // key further down. A reader who adds the two counts that slab twice.
  w.field("cached", m.cached);
  w.field("writeBack", m.write_back);
  w.field("dirty", m.dirty);
  w.field("writeBackTmp", m.write_back_tmp);
  w.field("shared", m.shared);
  w.field("slab", m.slab);
  w.field("sreclaimable", m.sreclaimable);
  w.field("sunreclaim", m.sunreclaim);
  w.field("pageTables", m.page_tables);
  w.field("swapCached", m.swap_cached);
  w.field("commitLimit", m.commit_limit);
  w.field("committedAS", m.committed_as);
  w.field("highTotal", m.high_total);
  w.field("highFree", m.high_free);
  w.field("lowTotal", m.low_total);
  w.field("lowFree", m.low_free);
  w.field("swapTotal", m.swap_total);
  w.field("swapFree", m.swap_free);
  w.field("mapped", m.mapped);
  w.field("vmallocTotal", m.vmalloc_total);
  w.field("vmallocUsed", m.vmalloc_used);
  w.field("vmallocChunk", m.vmalloc_chunk);
  // This and the next three keys are numbers of pages, not bytes, while hugePageSize is in bytes.
  // A pool of 20 pages of 2048 KiB is therefore written as 20 and 2097152.
  w.field("hugePagesTotal", m.huge_pages_total);
  w.field("hugePagesFree", m.huge_pages_free);
  w.field("hugePagesRsvd", m.huge_pages_rsvd);
  w.field("hugePagesSurp", m.huge_pages_surp);
  w.field("hugePageSize", m.huge_page_size);
  w.field("anonHugePages", m.anon_huge_pages);
  w.end_object();
}

void write_json(json::Writer& w, const HostSwap& s) {
  w.begin_object();
  w.field("total", s.total);
  w.field("used", s.used);
  w.field("free", s.free);
  w.field("usedPercent", s.used_percent);
  w.field("sin", s.sin);
  w.field("sout", s.sout);
  w.field("pgIn", s.pg_in);
  w.field("pgOut", s.pg_out);
  w.field("pgFault", s.pg_fault);
  w.field("pgMajFault", s.pg_maj_fault);
  w.end_object();
}

// The sent figures come before the received ones here, the reverse of the column order in
// /proc/net/dev that net_io() reads.
void write_json(json::Writer& w, const InterfaceCounters& c) {
  w.begin_object();
  w.field("name", c.name);
  w.field("bytesSent", c.bytes_sent);
  w.field("bytesRecv", c.bytes_recv);
  w.field("packetsSent", c.packets_sent);
  w.field("packetsRecv", c.packets_recv);
  w.field("errin", c.errin);
  w.field("errout", c.errout);
  w.field("dropin", c.dropin);
  w.field("dropout", c.dropout);
  w.field("fifoin", c.fifoin);
  w.field("fifoout", c.fifoout);
  w.end_object();
}

// The byte figures were already turned from sectors into bytes by disk_io(), whereas the times are
// the kernel's own milliseconds. Serial number and label are empty strings when disk_io() finds
// none.
void write_json(json::Writer& w, const DiskCounters& c) {
  w.begin_object();
  w.field("readCount", c.read_count);
  w.field("mergedReadCount", c.merged_read_count);
  w.field("writeCount", c.write_count);
  w.field("mergedWriteCount", c.merged_write_count);
  w.field("readBytes", c.read_bytes);
  w.field("writeBytes", c.write_bytes);
  w.field("readTime", c.read_time);
  w.field("writeTime", c.write_time);
  w.field("iopsInProgress", c.iops_in_progress);
  w.field("ioTime", c.io_time);
  w.field("weightedIO", c.weighted_io);
  w.field("name", c.name);
  w.field("serialNumber", c.serial_number);
  w.field("label", c.label);
  w.end_object();
}

void write_json(json::Writer& w, const CpuTimes& t) {
  w.begin_object();
  // The label is a literal and not a member of the record, so it cannot tell two CpuTimes objects
  // apart.
  w.field("cpu", "cpu");
  w.field("user", t.user);
  w.field("system", t.system);
  w.field("idle", t.idle);
  w.field("nice", t.nice);
  w.field("iowait", t.iowait);
  w.field("irq", t.irq);
  w.field("softirq", t.softirq);
  w.field("steal", t.steal);
  w.field("guest", t.guest);
  w.field("guestNice", t.guest_nice);
  w.end_object();
}

// The keys match four of those for a disk, but a record from Process::io() counts read and write
// system calls here, not completed device requests. readCount can grow while readBytes stays at 0,
// as when the page cache answers the reads.
void write_json(json::Writer& w, const ProcessIO& io) {
  w.begin_object();
  w.field("readCount", io.read_count);
  w.field("writeCount", io.write_count);
  w.field("readBytes", io.read_bytes);
  w.field("writeBytes", io.write_bytes);
  w.end_object();
}

// A zero limit is written like any other, so the output cannot show whether a sensor has no limit
// or one of zero.
void write_json(json::Writer& w, const TemperatureSensor& s) {
  w.begin_object();
  w.field("sensorKey", s.sensor_key);
  w.field("temperature", s.temperature);
  w.field("sensorHigh", s.sensor_high);
  w.field("sensorCritical", s.sensor_critical);
  w.end_object();
}

}  // namespace qarn::hoststat
