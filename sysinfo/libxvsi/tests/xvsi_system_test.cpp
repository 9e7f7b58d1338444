/*
 * Checks the XML report section by section against a made-up machine. The fixture writes the files
 * that the collection reads into a tree of its own and puts canned answers for addresses, name
 * lookups and program output into the sources object. A test first changes tree or sources, then
 * calls Collect, which runs one full collection, and compares a section of the returned report;
 * the recorded errors can be read from the fixture after that call. The last tests call the text
 * helpers for time zones, program output and mount fields directly, without the fixture.
 */
#include <gtest/gtest.h>

#include <string>

#include "xvsi.h"
#include "xvsi_data.h"
#include "xvsi_fixture.h"
#include "xvsi_system.h"

using xvsi_test::FixtureSources;
using xvsi_test::FixtureTree;
using xvsi_test::Handle;
using xvsi_test::ScopedEnv;
using xvsi_test::Section;

namespace {

// Builds a 21-byte (0x15) SMBIOS record of type 17 whose second byte repeats that length. The size
// is a 16-bit little-endian word at offset 0x0C: 8192 is 0x2000, stored as 0x00 then 0x20. Sizes
// above 0xFFFF would lose their upper bits.
std::string SmbiosMemoryDevice(unsigned size) {
    std::string raw(0x15, '\0');
    raw[0] = 17;
    raw[1] = 0x15;
    raw[0x0C] = static_cast<char>(size & 0xFF);
    raw[0x0D] = static_cast<char>(size >> 8);
    return raw;
}

// A workstation with one Ethernet port, a Wi-Fi port, a bridge and loopback; four mounted file
// systems of the listed kinds among others; two name servers, the second of which cannot be
// asked.
class FixtureMachine : public testing::Test {
  protected:
    FixtureMachine() : sources(tree) {
        // The model map is looked up through bin/../Resources, and the file system resolves such a
        // path only while bin exists.
        tree.Folder("bin");
        tree.Write("etc/machine-info", "PRETTY_HOSTNAME=\"Lab 4 & co\"\n");
        tree.Write("proc/cpuinfo", Processors(4));
        tree.Write("sys/devices/system/cpu/possible", "0-3\n");
        // The kernel gives this value in kHz; the report shows MHz, so 3400000 becomes 3400.
        tree.Write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3400000\n");
        tree.Write("sys/class/dmi/id/sys_vendor", "Lab & Co\n");
        // Has to equal the key in the property list below once its entities are decoded, or the
        // model would be reported as unknown.
        tree.Write("sys/class/dmi/id/product_name", "Box<1>\n");
        tree.Write("sys/class/dmi/id/bios_vendor", "Firmware Inc.\n");
        tree.Write("sys/class/dmi/id/bios_version", "1.2.3\n");
        tree.Write("sys/class/dmi/id/board_vendor", "Boards Ltd\n");
        tree.Write("sys/class/dmi/id/board_name", "B-100\n");
        // Blanks alone count as no value: the serial number comes out as an empty element.
        tree.Write("sys/class/dmi/id/board_serial", "  \n");
        // Three slots, two of them in use: size 0 marks an empty slot, while 0xFFFF, a module of
        // unknown size, still counts as used. Entry 16-0 holds a type 17 record too, so just its
        // folder name keeps it out of the total.
        tree.Write("sys/firmware/dmi/entries/17-0/raw", SmbiosMemoryDevice(8192));
        tree.Write("sys/firmware/dmi/entries/17-1/raw", SmbiosMemoryDevice(0));
        tree.Write("sys/firmware/dmi/entries/17-2/raw", SmbiosMemoryDevice(0xFFFF));
        tree.Write("sys/firmware/dmi/entries/16-0/raw", SmbiosMemoryDevice(0));
        // The overlay and proc lines must not show up as drives. The vfat line holds its blanks as
        // octal 040, the way the kernel writes them, and markup characters that the report has to
        // escape.
        tree.Write("proc/self/mounts",
                   "overlay / overlay rw 0 0\n"
                   "/dev/sda1 /home ext4 rw 0 0\n"
                   "proc /proc proc rw 0 0\n"
                   "/dev/sdb1 /media/a\\040&\\040<b> vfat rw 0 0\n"
                   "//srv/share /mnt/s cifs rw 0 0\n"
                   "/dev/sr0 /media/cd iso9660 ro 0 0\n");
        // Just eth0 is to be reported. wlan0 differs from it by the wireless folder, br0 has the
        // same type but no device link, and lo has neither that type nor a device.
        Port("eth0", "1", true, "00:11:22:33:44:55");
        Port("wlan0", "1", true, "66:77:88:99:aa:bb");
        tree.Folder("sys/class/net/wlan0/wireless");
        Port("br0", "1", false, "");
        Port("lo", "772", false, "00:00:00:00:00:00");
        tree.Folder("proc/sys/net/ipv6/conf/eth0");
        // The comment and search lines must be passed over; the two name servers are reported in
        // file order, joined by a semicolon.
        tree.Write("etc/resolv.conf",
                   "# generated\nsearch lab\nnameserver 192.168.1.1\nnameserver 2001:db8::1\n");
        tree.Write("etc/os-release",
                   "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
        tree.Write("etc/timezone", "Europe/Berlin\n");
        tree.Write("Resources/xvsissrv.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<!DOCTYPE plist SYSTEM \"plist.dtd\">\n"
                   "<plist version=\"1.0\">\n<dict>\n"
                   "  <key>Other</key><string>Not this</string>\n"
                   "  <key>Box&lt;1&gt;</key><string>Box One &amp; Two</string>\n"
                   "</dict>\n</plist>\n");
        sources.addresses = {{"lo", "127.0.0.1", "255.0.0.0"},
                             {"eth0", "192.168.1.20", "255.255.255.0"},
                             {"wlan0", "10.0.0.5", "255.255.255.0"}};
        sources.forward["192.168.1.1"] = {0, "192.168.1.20"};
        sources.forward["2001:db8::1"] = {-1, ""};
        sources.reverse["192.168.1.20"] = {0, "lab4<x>.lab"};
        // The leading and doubled line ends, the carriage return and the tab are there to be
        // cleaned away before the text enters the report.
        sources.ipOutput = {0, "\n1: lo: <LOOPBACK,UP>\r\n\tinet 127.0.0.1/8\n\n\n2: eth0\n"};
    }

    // Writes one block per logical processor, each closed by an empty line. Siblings and cores are
    // fixed at 4 and 2 whatever the count, so a count of 4 describes one socket: 4 processors
    // divided by 4 siblings.
    static std::string Processors(int count) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += "processor\t: " + std::to_string(i) +
                    "\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 142\n"
                    "model name\t: Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz\nstepping\t: 10\n"
                    "siblings\t: 4\ncpu cores\t: 2\n\n";
        }
        return text;
    }

    // Creates the files of one network interface. The device link resolves from the interface's
    // folder to sys/devices/pci0000:00 inside the tree, a target that the fixture itself does not
    // write.
    void Port(const std::string& name, const std::string& type, bool device,
              const std::string& address) {
        tree.Write("sys/class/net/" + name + "/type", type + "\n");
        tree.Write("sys/class/net/" + name + "/address", address + "\n");
        if (device) {
            tree.Link("sys/class/net/" + name + "/device", "../../../devices/pci0000:00");
        }
    }

    // Runs one collection over the current state of tree and sources, so changes must come before
    // the call. Errors are copied into the fixture while the handle still exists, because the
    // handle is gone when this returns. Each call replaces the errors of the one before.
    std::string Collect() {
        Handle handle(&sources);
        XVSI_FillSystemData(handle.data());
        errors = handle.Errors();
        return handle.Report();
    }

    // The order of these members matters: they are built from top to bottom, and both sources and
    // the program variable need the tree. All four are ready before the constructor body writes
    // its files.
    FixtureTree tree;
    FixtureSources sources;
    ScopedEnv program{"QZ_PROG_XVSIS_V010", tree.Path("bin")};
    ScopedEnv lang{"LANG", "de_DE.UTF-8"};
    std::string errors;
};

TEST_F(FixtureMachine, Naming) {
    EXPECT_EQ(Section(Collect(), "naming"),
              "<naming>\n"
              "  <computername>Lab 4 &amp; co</computername>\n"
              "  <dnsname>lab4</dnsname>\n"
              "  <domainorworkgroup></domainorworkgroup>\n"
              "  <computerdescription></computerdescription>\n"
              "</naming>\n");
}

// With neither a machine-info file nor a host name, the computer name keeps its open and close
// tags while the DNS name shrinks to a single empty tag.
TEST_F(FixtureMachine, NamingWithoutHostName) {
    std::filesystem::remove(tree.Path("etc/machine-info"));
    sources.hostError = 13;
    sources.hostName = "";
    EXPECT_EQ(Section(Collect(), "naming"),
              "<naming>\n"
              "  <computername></computername>\n"
              "  <dnsname/>\n"
              "  <domainorworkgroup></domainorworkgroup>\n"
              "  <computerdescription></computerdescription>\n"
              "</naming>\n");
    // Compares the first error line alone, since the failing name server adds another one later.
    // With no line end at all, npos + 1 wraps to 0, the substring is empty and the check fails.
    EXPECT_EQ(errors.substr(0, errors.find('\n') + 1), "ERROR - gethostname() failed: 13\n");
}

TEST_F(FixtureMachine, Processor) {
    EXPECT_EQ(Section(Collect(), "processor"),
              "  <processor>\n"
              "    <cpus>4</cpus>\n"
              "    <processoridentifier>GenuineIntel, Family 6 Model 142 Stepping "
              "10</processoridentifier>\n"
              "    <processormhz>3400</processormhz>\n"
              "    <cpudetails>Logical Processors: 4, Processor Cores: 2, Sockets: 1</cpudetails>\n"
              "  </processor>\n");
}

// The two counts come from different places: cpus takes the 2 from the sources once the possible
// file is gone, while the details count the single block in cpuinfo. Missing siblings and cores
// are reported as 1, a missing frequency as 0, and the identifier is the escaped model name.
TEST_F(FixtureMachine, ProcessorOfAnotherMakerWithoutCountsOrFrequency) {
    tree.Write("proc/cpuinfo", "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: A <9>\n");
    std::filesystem::remove(tree.Path("sys/devices/system/cpu/possible"));
    std::filesystem::remove(tree.Path("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"));
    sources.processors = 2;
    EXPECT_EQ(Section(Collect(), "processor"),
              "  <processor>\n"
              "    <cpus>2</cpus>\n"
              "    <processoridentifier>A &lt;9&gt;</processoridentifier>\n"
              "    <processormhz>0</processormhz>\n"
              "    <cpudetails>Logical Processors: 1, Processor Cores: 1, Sockets: 1</cpudetails>\n"
              "  </processor>\n");
}

// With no processor block there is nothing to divide, so cores and sockets read as question marks
// while the logical count stays 0.
TEST_F(FixtureMachine, ProcessorCountsThatCannotBeDividedAreUnknown) {
    tree.Write("proc/cpuinfo", "");
    std::filesystem::remove(tree.Path("sys/devices/system/cpu/possible"));
    sources.processors = 0;
    const std::string processor = Section(Collect(), "processor");
    EXPECT_NE(processor.find(
                  "<cpudetails>Logical Processors: 0, Processor Cores: ?, Sockets: ?</cpudetails>"),
              std::string::npos)
        << processor;
}

// Covers values that are present, missing and blank in one go. The model is the map's text for the
// product name, not the product name itself, and the slot counts of 2 and 3 follow from the four
// raw records of the fixture.
TEST_F(FixtureMachine, SystemDetails) {
    EXPECT_EQ(Section(Collect(), "systemdetails"),
              "  <systemdetails>\n"
              "    <SystemEnclosure_Manufacturer>Lab &amp; Co</SystemEnclosure_Manufacturer>\n"
              "    <SystemEnclosure_Model>Box&lt;1&gt;</SystemEnclosure_Model>\n"
              "    <SystemEnclosure_SerialNumber/>\n"
              "    <SystemEnclosure_SMBIOSAssetTag/>\n"
              "    <ComputerSystem_Manufacturer/>\n"
              "    <ComputerSystem_Model>Box One &amp; Two</ComputerSystem_Model>\n"
              "    <ComputerSystem_SystemType/>\n"
              "    <BIOS_Manufacturer>Firmware Inc.</BIOS_Manufacturer>\n"
              "    <BIOS_SerialNumber/>\n"
              "    <BIOS_SMBIOSVersion/>\n"
              "    <BIOS_Version>1.2.3</BIOS_Version>\n"
              "    <BaseBoard_Manufacturer>Boards Ltd</BaseBoard_Manufacturer>\n"
              "    <BaseBoard_Model/>\n"
              "    <BaseBoard_Product>B-100</BaseBoard_Product>\n"
              "    <BaseBoard_SerialNumber/>\n"
              "    <Processor_Manufacturer>GenuineIntel</Processor_Manufacturer>\n"
              "    <Processor_Name>Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz</Processor_Name>\n"
              "    <Processor_Description>Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz, Family 6 "
              "Model 142 Stepping 10</Processor_Description>\n"
              "    <PhysicalMemory_SlotsUsed>2</PhysicalMemory_SlotsUsed>\n"
              "    <PhysicalMemory_SlotsTotal>3</PhysicalMemory_SlotsTotal>\n"
              "  </systemdetails>\n");
}

// One state of the model map and the line it must lead to. The line may hold the mark @BIN@,
// because the folder of the tree is not known when the cases are built.
struct ModelCase {
    const char* name;
    const char* plist;  // null: no map file anywhere
    bool variable;
    std::string line;
};

class ModelMap : public FixtureMachine, public testing::WithParamInterface<ModelCase> {};

TEST_P(ModelMap, NamesTheModel) {
    const ModelCase& c = GetParam();
    std::optional<ScopedEnv> unset;
    if (c.plist == nullptr) {
        std::filesystem::remove(tree.Path("Resources/xvsissrv.plist"));
    } else {
        tree.Write("Resources/xvsissrv.plist", c.plist);
    }
    if (!c.variable) {
        unsetenv("QZ_PROG_XVSIS_V010");
    }
    std::string line = c.line;
    // Swaps the five characters of the mark for the real bin folder. This works on a copy, as the
    // parameter is const.
    if (const std::size_t at = line.find("@BIN@"); at != std::string::npos) {
        line.replace(at, 5, tree.Path("bin"));
    }
    const std::string details = Section(Collect(), "systemdetails");
    // The four blanks pin the indent, and the line end inside the expected text makes sure that
    // nothing follows the element.
    EXPECT_NE(details.find("    " + line), std::string::npos) << details;
}

// A map that reads well but lacks the product gives the product name with a remark, whereas a map
// that cannot be parsed gives an empty element. With no file, the text names the path tried, which
// is empty when the variable is unset too. The case names become part of the test names, so they
// must be unique and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, ModelMap,
    testing::Values(
        ModelCase{"unknown", "<plist><dict><key>X</key><string>Y</string></dict></plist>", true,
                  "<ComputerSystem_Model>Box&lt;1&gt; (Unknown model)</ComputerSystem_Model>\n"},
        ModelCase{"unreadable_map", "not a property list", true, "<ComputerSystem_Model/>\n"},
        ModelCase{"no_file", nullptr, true,
                  "<ComputerSystem_Model>@BIN@/../Resources/xvsissrv.plist (No Property list "
                  "file)</ComputerSystem_Model>\n"},
        ModelCase{"no_file_no_variable", nullptr, false,
                  "<ComputerSystem_Model> (No Property list file)</ComputerSystem_Model>\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unreadable slots differ from zero slots: the elements stay empty instead of showing 0.
TEST_F(FixtureMachine, MemorySlotsThatCannotBeReadGiveTheEmptyForm) {
    std::filesystem::remove_all(tree.Path("sys/firmware"));
    const std::string details = Section(Collect(), "systemdetails");
    EXPECT_NE(details.find("    <PhysicalMemory_SlotsUsed></PhysicalMemory_SlotsUsed>\n"
                           "    <PhysicalMemory_SlotsTotal></PhysicalMemory_SlotsTotal>\n"),
              std::string::npos)
        << details;
}

// Four of the six mounts remain, in the order of the table. The type follows the file system: cifs
// is a network drive, iso9660 a CD, and ext4 and vfat are fixed. Sizes come from the sources, so
// each drive shows the same 1024 and 512.
TEST_F(FixtureMachine, Drives) {
    EXPECT_EQ(Section(Collect(), "drives"),
              "  <drives>\n"
              "    <drive ident=\"/home\">\n"
              "      <type>FIXED</type>\n"
              "      <label/>\n"
              "      <filesystem>ext4</filesystem>\n"
              "      <serialnumber>?</serialnumber>\n"
              "      <compressed>?</compressed>\n"
              "      <totalspacemb>1024</totalspacemb>\n"
              "      <freespacemb>512</freespacemb>\n"
              "      <comment>/dev/sda1</comment>\n"
              "    </drive>\n"
              "    <drive ident=\"/media/a &amp; &lt;b&gt;\">\n"
              "      <type>FIXED</type>\n"
              "      <label/>\n"
              "      <filesystem>vfat</filesystem>\n"
              "      <serialnumber>?</serialnumber>\n"
              "      <compressed>?</compressed>\n"
              "      <totalspacemb>1024</totalspacemb>\n"
              "      <freespacemb>512</freespacemb>\n"
              "      <comment>/dev/sdb1</comment>\n"
              "    </drive>\n"
              "    <drive ident=\"/mnt/s\">\n"
              "      <type>NETWORK</type>\n"
              "      <label/>\n"
              "      <filesystem>cifs</filesystem>\n"
              "      <serialnumber>?</serialnumber>\n"
              "      <compressed>?</compressed>\n"
              "      <totalspacemb>1024</totalspacemb>\n"
              "      <freespacemb>512</freespacemb>\n"
              "      <comment>//srv/share</comment>\n"
              "    </drive>\n"
              "    <drive ident=\"/media/cd\">\n"
              "      <type>CDROM/DVD</type>\n"
              "      <label/>\n"
              "      <filesystem>iso9660</filesystem>\n"
              "      <serialnumber>?</serialnumber>\n"
              "      <compressed>?</compressed>\n"
              "      <totalspacemb>1024</totalspacemb>\n"
              "      <freespacemb>512</freespacemb>\n"
              "      <comment>/dev/sr0</comment>\n"
              "    </drive>\n"
              "  </drives>\n");
}

// The space of a mount point whose path holds markup is asked for by its raw path.
TEST_F(FixtureMachine, DrivesAreMeasuredByTheirRawPath) {
    // Run for its side effect: the sources note each path whose space is asked for. An escaped
    // path such as one with an entity for the ampersand would not exist on a real machine.
    Collect();
    EXPECT_EQ(sources.spaceAsked,
              (std::vector<std::string>{"/home", "/media/a & <b>", "/mnt/s", "/media/cd"}));
    // The list of fixed drives reads the same table but leaves out the network share and the CD.
    const std::vector<std::string> fixed = xvsi_sys::RetrieveFixedDriveList(tree.Root());
    EXPECT_EQ(fixed, (std::vector<std::string>{"/home", "/media/a & <b>"}));
}

// The section keeps its opening and closing lines even when no mount qualifies.
TEST_F(FixtureMachine, OnlyOtherFileSystemsGiveAnEmptyDrivesSection) {
    tree.Write("proc/self/mounts", "overlay / overlay rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n");
    EXPECT_EQ(Section(Collect(), "drives"), "  <drives>\n  </drives>\n");
}

TEST_F(FixtureMachine, NetworkAdapters) {
    const std::string report = Collect();
    // Expected twice in a row below, although eth0 has just one address in the sources; both
    // copies carry the same IPv4 values and the full list of name servers.
    const std::string block =
        "    <ipaddress>192.168.1.20</ipaddress>\n"
        "    <ipsubnet>255.255.255.0</ipsubnet>\n"
        "    <ipgw>?</ipgw>\n"
        "    <dhcp>\n"
        "      <dhcpenabled>?</dhcpenabled>\n"
        "    </dhcp>\n"
        "    <dnsserver>192.168.1.1;2001:db8::1</dnsserver>\n";
    EXPECT_EQ(Section(report, "networkadapter"),
              "  <networkadapter>\n"
              "    <adaptername>eth0</adaptername>\n"
              "    <macaddress>00:11:22:33:44:55</macaddress>\n" +
                  block + block +
                  "    <dnslookup dnsserver=\"192.168.1.1\" nslookup=\"192.168.1.20\" "
                  "reverse=\"lab4&lt;x&gt;.lab\" />\n"
                  "  <nslookup>?</nslookup>\n"
                  "    <dnslookup dnsserver=\"2001:db8::1\" nslookup=\"\" reverse=\"\" />\n"
                  "  </networkadapter>\n");
    // Looks for a second adapter behind the end of the first, which would mean that wlan0, br0 or
    // lo slipped through.
    EXPECT_EQ(report.find("<networkadapter>", report.find("</networkadapter>")), std::string::npos);
    // The failed server leaves one error line, and its lookup element is still written, with empty
    // attributes.
    EXPECT_EQ(errors, "ERROR - Determination of nslookup failed (-1)\n");
}

// Without an address no name server is asked. That is why the error text stays empty here although
// the second server would still fail.
TEST_F(FixtureMachine, AdapterWithoutAddressHasNoLookups) {
    sources.addresses.clear();
    std::filesystem::remove_all(tree.Path("proc/sys/net/ipv6"));
    EXPECT_EQ(Section(Collect(), "networkadapter"),
              "  <networkadapter>\n"
              "    <adaptername>eth0</adaptername>\n"
              "    <macaddress>00:11:22:33:44:55</macaddress>\n"
              "  </networkadapter>\n");
    EXPECT_EQ(errors, "");
}

// Each cleaned line gets an indent of four blanks. The inet line shows five, since its leading tab
// has turned into a blank of its own.
TEST_F(FixtureMachine, InterfaceConfiguration) {
    const std::string report = Collect();
    EXPECT_EQ(Section(report, "ipconfig"),
              "  <ipconfig>\n"
              "    1: lo: &lt;LOOPBACK,UP&gt;\n"
              "     inet 127.0.0.1/8\n"
              "    2: eth0\n"
              "  </ipconfig>\n");
    ASSERT_FALSE(sources.runs.empty());
    // The ip program is the last one run, and it is called by its full path in the bin folder.
    EXPECT_EQ(sources.runs.back(), (std::vector<std::string>{tree.Path("bin/ip"), "addr", "show"}));
}

TEST_F(FixtureMachine, InterfaceConfigurationThatCannotRun) {
    sources.ipOutput = {-1, ""};
    const std::string report = Collect();
    // The surrounding lines are part of the search, so this also pins the section as the last one
    // in the hardware block.
    EXPECT_NE(report.find("\n  <ipconfig>?</ipconfig>\n</hardware>\n"), std::string::npos);
    // Searched for rather than compared, because the failed name lookup is recorded in the same
    // text.
    EXPECT_NE(errors.find("ERROR - Determination of IP configuration failed (-1)\n"),
              std::string::npos);
}

TEST_F(FixtureMachine, HardwareFrame) {
    const std::string hardware = Section(Collect(), "hardware");
    EXPECT_EQ(hardware.substr(0, hardware.find("  <processor>")),
              "<hardware>\n  <platform>MAC</platform>\n  <rammb>8192</rammb>\n");
}

// The locale is LANG up to the dot, so de_DE.UTF-8 gives de_DE.
TEST_F(FixtureMachine, OsDetails) {
    EXPECT_EQ(Section(Collect(), "osdetails"),
              "<osdetails>\n"
              "  <os>Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-test)</os>\n"
              "  <windowsdefaultlocale>de_DE</windowsdefaultlocale>\n"
              "  <timezone>Europe/Berlin (GMT+1:00)</timezone>\n"
              "  <daylightsaving>No</daylightsaving>\n"
              "</osdetails>\n");
}

// Without a timezone file the name is taken from the link's target, from the part behind zoneinfo.
// The offset of -9000 seconds is two and a half hours, hence -2:30.
TEST_F(FixtureMachine, TimeZoneFromTheLocaltimeLinkInSummer) {
    std::filesystem::remove(tree.Path("etc/timezone"));
    tree.Link("etc/localtime", "/usr/share/zoneinfo/America/St_Johns");
    sources.gmtOffset = -9000;
    sources.daylightSaving = true;
    const std::string os = Section(Collect(), "osdetails");
    EXPECT_NE(os.find("  <timezone>America/St_Johns (GMT-2:30)</timezone>\n"
                      "  <daylightsaving>Yes</daylightsaving>\n"),
              std::string::npos)
        << os;
}

struct OffsetCase {
    long seconds;
    const char* text;
};

class GmtOffset : public testing::TestWithParam<OffsetCase> {};

// Sign, hours and minutes are separate parts of the text: -16200 seconds is 4 hours and 1800
// seconds, which reads as -4:30 with no second minus. Likewise 45900 is 12 hours and 2700 seconds,
// or +12:45.
TEST_P(GmtOffset, ReadsAsHoursAndMinutes) {
    EXPECT_EQ(xvsi_sys::TimeZoneLine("Z", GetParam().seconds),
              std::string("<timezone>Z (GMT") + GetParam().text + ")</timezone>\n");
}

// Zero reads as -0:00, so the plus sign belongs to offsets above zero.
INSTANTIATE_TEST_SUITE_P(Offsets, GmtOffset,
                         testing::Values(OffsetCase{3600, "+1:00"}, OffsetCase{-16200, "-4:30"},
                                         OffsetCase{19800, "+5:30"}, OffsetCase{0, "-0:00"},
                                         OffsetCase{45900, "+12:45"},
                                         OffsetCase{-36000, "-10:00"}));

// Empty lines go wherever they stand, also those holding just a carriage return. Text without a
// final line end does not gain one.
TEST(ProgramOutput, TabsBecomeBlanksAndEmptyLinesGo) {
    EXPECT_EQ(xvsi_sys::CleanProgramOutput("\n\na\tb\r\n\r\n\nc\n"), "a b\nc\n");
    EXPECT_EQ(xvsi_sys::CleanProgramOutput("no end"), "no end");
}

// An escape is a backslash and three octal digits: 040 is a blank, 011 a tab, 134 a backslash and
// 012 a line end. A 9 is no octal digit and 04 at the end of the text is one digit short, so both
// stay as written.
TEST(MountTable, OctalEscapesAreUndone) {
    EXPECT_EQ(xvsi_sys::UnescapeMountField("/a\\040b\\011c\\134d\\012"), "/a b\tc\\d\n");
    EXPECT_EQ(xvsi_sys::UnescapeMountField("/x\\9y\\04"), "/x\\9y\\04");
}

}  // namespace
