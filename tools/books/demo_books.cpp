// The demo books generator: a small trading company's chart of accounts, code trees and two years
// of vouchers, written through a BookSink.
#include "books/demo_books.h"

#include "books/doctor.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "engine/schema.h"

namespace tallyweave::tool {

std::string CentsToDecimalText(int64_t cents) {
  const bool negative = cents < 0;
  // Work on the magnitude as unsigned so that the smallest int64 does not overflow.
  const uint64_t magnitude =
      negative ? uint64_t{0} - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  return fmt::format("{}{}.{:02}", negative ? "-" : "", magnitude / 100, magnitude % 100);
}

const std::vector<DemoGroupMember>& DemoGroupMembers() {
  static const std::vector<DemoGroupMember> members = {
      {"总公司", "C-总公司", "华东示范贸易集团有限公司"},
      {"华东子公司", "C-华东", "华东示范贸易（上海）有限公司"},
      {"华南子公司", "C-华南", "华东示范贸易（广州）有限公司"},
  };
  return members;
}

namespace {

// What the demo books hold beyond the tables the library reads (engine/schema.h): a name for each
// code, a summary for each voucher, and money in cents.
constexpr const char* kCodeName = "名称";
constexpr const char* kSummary = "摘要";
constexpr const char* kCentsType = "NUMERIC(18,2)";

// splitmix64: small, fast and the same on every platform (the standard distributions are not).
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A whole number from lo to hi, both included.
  int64_t Between(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
  }
  bool Chance(int percent) { return Between(1, 100) <= percent; }
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[static_cast<size_t>(Between(0, static_cast<int64_t>(items.size()) - 1))];
  }

 private:
  uint64_t state_;
};

struct SubjectDef {
  const char* code;
  const char* name;
  bool debit;         // balance direction 借 (else 贷)
  bool counterparty;  // 核算往来
};

// The chart of accounts (a sub-subject's code begins with its parent's code).
const std::vector<SubjectDef>& Chart() {
  static const std::vector<SubjectDef> chart = {
      {"1001", "库存现金", true, false},
      {"100101", "人民币", true, false},
      {"100102", "美元", true, false},
      {"1002", "银行存款", true, false},
      {"100201", "工商银行基本户", true, false},
      {"100202", "建设银行一般户", true, false},
      {"100203", "中国银行美元户", true, false},
      {"100204", "招商银行欧元户", true, false},
      {"1012", "其他货币资金", true, false},
      {"101201", "外埠存款", true, false},
      {"101202", "银行汇票存款", true, false},
      {"101203", "存出投资款", true, false},
      {"1101", "交易性金融资产", true, false},
      {"1121", "应收票据", true, false},
      {"1122", "应收账款", true, true},
      {"1123", "预付账款", true, true},
      {"1131", "应收股利", true, false},
      {"1132", "应收利息", true, false},
      {"1221", "其他应收款", true, false},
      {"122101", "备用金", true, false},
      {"122102", "押金保证金", true, false},
      {"122103", "员工借款", true, false},
      {"1231", "坏账准备", false, false},
      {"1401", "材料采购", true, false},
      {"1403", "原材料", true, false},
      {"140301", "主要材料", true, false},
      {"140302", "辅助材料", true, false},
      {"1405", "库存商品", true, false},
      {"140501", "电子产品", true, false},
      {"140502", "办公用品", true, false},
      {"140503", "金属材料", true, false},
      {"1411", "周转材料", true, false},
      {"1471", "存货跌价准备", false, false},
      {"1511", "长期股权投资", true, false},
      {"1531", "长期应收款", true, false},
      {"1601", "固定资产", true, false},
      {"160101", "房屋及建筑物", true, false},
      {"160102", "机器设备", true, false},
      {"160103", "运输工具", true, false},
      {"160104", "电子设备", true, false},
      {"1602", "累计折旧", false, false},
      {"1604", "在建工程", true, false},
      {"1605", "工程物资", true, false},
      {"1606", "固定资产清理", true, false},
      {"1701", "无形资产", true, false},
      {"1702", "累计摊销", false, false},
      {"1801", "长期待摊费用", true, false},
      {"1811", "递延所得税资产", true, false},
      {"1901", "待处理财产损溢", true, false},
      {"2001", "短期借款", false, false},
      {"2201", "应付票据", false, false},
      {"2202", "应付账款", false, true},
      {"2203", "预收账款", false, true},
      {"2211", "应付职工薪酬", false, false},
      {"221101", "工资", false, false},
      {"221102", "职工福利费", false, false},
      {"221103", "社会保险费", false, false},
      {"221104", "住房公积金", false, false},
      {"221105", "工会经费", false, false},
      {"221106", "职工教育经费", false, false},
      {"2221", "应交税费", false, false},
      {"222101", "应交增值税", false, false},
      {"22210101", "进项税额", false, false},
      {"22210102", "销项税额", false, false},
      {"22210103", "已交税金", false, false},
      {"222102", "未交增值税", false, false},
      {"222103", "应交企业所得税", false, false},
      {"222104", "应交个人所得税", false, false},
      {"222105", "应交城市维护建设税", false, false},
      {"222106", "应交教育费附加", false, false},
      {"222107", "应交印花税", false, false},
      {"222108", "应交房产税", false, false},
      {"222109", "应交土地使用税", false, false},
      {"2231", "应付利息", false, false},
      {"2232", "应付股利", false, false},
      {"2241", "其他应付款", false, false},
      {"224101", "押金", false, false},
      {"224102", "代扣社保", false, false},
      {"2501", "长期借款", false, false},
      {"2701", "长期应付款", false, false},
      {"2901", "递延所得税负债", false, false},
      {"4001", "实收资本", false, false},
      {"400101", "华东投资集团", false, false},
      {"400102", "自然人股东", false, false},
      {"4002", "资本公积", false, false},
      {"400201", "资本溢价", false, false},
      {"4101", "盈余公积", false, false},
      {"410101", "法定盈余公积", false, false},
      {"410102", "任意盈余公积", false, false},
      {"4103", "本年利润", false, false},
      {"4104", "利润分配", false, false},
      {"410401", "提取法定盈余公积", false, false},
      {"410402", "应付现金股利", false, false},
      {"410415", "未分配利润", false, false},
      {"5001", "生产成本", true, false},
      {"500101", "直接材料", true, false},
      {"500102", "直接人工", true, false},
      {"500103", "制造费用转入", true, false},
      {"5101", "制造费用", true, false},
      {"5301", "研发支出", true, false},
      {"530101", "费用化支出", true, false},
      {"530102", "资本化支出", true, false},
      {"6001", "主营业务收入", false, false},
      {"600101", "商品销售收入", false, false},
      {"600102", "出口销售收入", false, false},
      {"600103", "技术服务收入", false, false},
      {"6051", "其他业务收入", false, false},
      {"605101", "材料销售", false, false},
      {"605102", "租金收入", false, false},
      {"6111", "投资收益", false, false},
      {"6301", "营业外收入", false, false},
      {"630101", "政府补助", false, false},
      {"630102", "罚没利得", false, false},
      {"6401", "主营业务成本", true, false},
      {"640101", "商品销售成本", true, false},
      {"640102", "出口销售成本", true, false},
      {"6402", "其他业务成本", true, false},
      {"640201", "材料销售成本", true, false},
      {"6403", "税金及附加", true, false},
      {"6601", "销售费用", true, false},
      {"660101", "工资", true, false},
      {"660102", "广告宣传费", true, false},
      {"660103", "运输费", true, false},
      {"660104", "差旅费", true, false},
      {"660105", "业务招待费", true, false},
      {"660106", "展览费", true, false},
      {"660107", "售后服务费", true, false},
      {"6602", "管理费用", true, false},
      {"660201", "工资", true, false},
      {"660202", "办公费", true, false},
      {"660203", "差旅费", true, false},
      {"660204", "折旧费", true, false},
      {"660205", "租赁费", true, false},
      {"660206", "水电费", true, false},
      {"660207", "业务招待费", true, false},
      {"660208", "无形资产摊销", true, false},
      {"660209", "通讯费", true, false},
      {"660210", "咨询费", true, false},
      {"660211", "审计费", true, false},
      {"660212", "残疾人就业保障金", true, false},
      {"6603", "财务费用", true, false},
      {"660301", "利息支出", true, false},
      {"660302", "利息收入", true, false},
      {"660303", "手续费", true, false},
      {"660304", "汇兑损益", true, false},
      {"6701", "资产减值损失", true, false},
      {"6711", "营业外支出", true, false},
      {"671101", "捐赠支出", true, false},
      {"671102", "罚款支出", true, false},
      {"6801", "所得税费用", true, false},
      {"6901", "以前年度损益调整", false, false},
  };
  return chart;
}

struct CodeDef {
  const char* code;
  const char* name;
  const char* node;
};

const std::vector<CodeDef> kProjects = {
    {"XM01", "华东市场拓展", "01"},      {"XM0101", "上海分销网络", "01.01"},
    {"XM0102", "杭州分销网络", "01.02"}, {"XM02", "新品研发", "02"},
    {"XM0201", "轻薄笔记本", "02.01"},   {"XM0202", "工业平板", "02.02"},
    {"XM03", "信息化建设", "03"},        {"XM011", "华东展会", "011"},
};
const std::vector<CodeDef> kDepartments = {
    {"BM01", "总经理办公室", "01"},  {"BM02", "财务部", "02"},
    {"BM03", "销售部", "03"},        {"BM0301", "销售一部", "03.01"},
    {"BM0302", "销售二部", "03.02"}, {"BM04", "采购部", "04"},
    {"BM05", "仓储部", "05"},        {"YG001", "张伟", "03.01.001"},
    {"YG002", "王芳", "03.01.002"},  {"YG003", "李娜", "03.02.001"},
    {"YG004", "刘洋", "02.001"},     {"YG005", "陈静", "01.001"},
    {"YG006", "赵磊", "04.001"},     {"YG007", "孙丽", "05.001"},
};
// The companies of the demo group as each other's counterparties, beside the customers and
// suppliers.
const std::vector<CodeDef> kGroupCompanies = {
    {"GS", "集团内公司", "03"},
    {"C-总公司", "华东示范贸易集团有限公司", "03|01"},
    {"C-华东", "华东示范贸易（上海）有限公司", "03|02"},
    {"C-华南", "华东示范贸易（广州）有限公司", "03|03"},
};
// The capital each subsidiary was founded with, all of it the parent's, in cents.
constexpr int64_t kSubsidiaryCapital = 300000000;
// Intercompany trade, by seller and buyer (members' indexes): about this much a month, net of
// VAT, in cents, for books of 20000 lines a year (in proportion to the lines asked for).
struct IntercompanyPair {
  int seller;
  int buyer;
  int64_t monthly;
};
constexpr std::array<IntercompanyPair, 3> kIntercompany = {IntercompanyPair{0, 1, 30000000},
                                                           IntercompanyPair{0, 2, 22000000},
                                                           IntercompanyPair{1, 2, 9000000}};
// The sale to 华南 that 华南 has not recorded, in the mismatching group's December.
constexpr int64_t kInTransit = 10000000;

const std::vector<CodeDef> kCompanies = {
    {"KH", "客户", "01"},
    {"KH01", "华东区客户", "01|01"},
    {"KH0101", "上海明达贸易有限公司", "01|01|01"},
    {"KH0102", "杭州天元科技有限公司", "01|01|02"},
    {"KH0103", "南京华信电子有限公司", "01|01|03"},
    {"KH02", "华南区客户", "01|02"},
    {"KH0201", "广州南方实业有限公司", "01|02|01"},
    {"KH0202", "深圳鹏程电子有限公司", "01|02|02"},
    {"KH0203", "厦门海联贸易有限公司", "01|02|03"},
    {"KH03", "海外客户", "01|03"},
    {"KH0301", "Pacific Trading Inc.", "01|03|01"},
    {"KH0302", "Rhein Handel GmbH", "01|03|02"},
    {"GYS", "供应商", "02"},
    {"GYS01", "北京联想供应链有限公司", "02|01"},
    {"GYS02", "天津宏达钢铁有限公司", "02|02"},
    {"GYS03", "苏州精工材料有限公司", "02|03"},
    {"GYS04", "上海晨光文具有限公司", "02|04"},
    {"GYS05", "武汉长江物流有限公司", "02|05"},
};

struct GoodsDef {
  const char* code;
  const char* name;
  const char* node;
  const char* subject;  // stock subject; empty for a group
  int64_t unit_cost;    // cents
  int64_t max_sale;     // largest quantity of one sale
  const char* supplier;
};
const std::vector<GoodsDef> kGoods = {
    {"G01", "电子产品", "01", "", 0, 0, ""},
    {"G0101", "笔记本电脑", "01|01", "140501", 450000, 12, "GYS01"},
    {"G0102", "台式电脑", "01|02", "140501", 320000, 15, "GYS01"},
    {"G0103", "显示器", "01|03", "140501", 98000, 30, "GYS01"},
    {"G02", "办公用品", "02", "", 0, 0, ""},
    {"G0201", "打印纸", "02|01", "140502", 2500, 400, "GYS04"},
    {"G0202", "墨盒", "02|02", "140502", 18000, 60, "GYS04"},
    {"G03", "金属材料", "03", "", 0, 0, ""},
    {"G0301", "热轧钢板", "03|01", "140503", 520000, 8, "GYS02"},
    {"G0302", "铝型材", "03|02", "140503", 1860000, 4, "GYS03"},
};

const std::vector<std::string> kDomesticCustomers = {"KH0101", "KH0102", "KH0103",
                                                     "KH0201", "KH0202", "KH0203"};
const std::vector<std::string> kSuppliers = {"GYS01", "GYS02", "GYS03", "GYS04", "GYS05"};
const std::vector<std::string> kSalesStaff = {"YG001", "YG002", "YG003"};
const std::vector<std::string> kSalesProjects = {"XM0101", "XM0102", "XM011", ""};

// One voucher line. Money in cents, quantities in whole units, foreign amounts in cents.
struct Line {
  std::string subject;
  int64_t debit = 0;
  int64_t credit = 0;
  int64_t quantity = 0;
  int64_t original = 0;
  std::string currency;
  std::string project;
  std::string dept;
  std::string company;
  std::string goods;
};

Line Dr(std::string subject, int64_t cents) {
  Line l;
  l.subject = std::move(subject);
  l.debit = cents;
  return l;
}
Line Cr(std::string subject, int64_t cents) {
  Line l;
  l.subject = std::move(subject);
  l.credit = cents;
  return l;
}

// A line on the side that makes `net` (debit positive) come out: a negative debit is a credit.
Line Net(std::string subject, int64_t net) {
  return net >= 0 ? Dr(std::move(subject), net) : Cr(std::move(subject), -net);
}

// What a balance is kept by: subject, company, goods and currency.
using BalanceKey = std::tuple<std::string, std::string, std::string, std::string>;
struct Balance {
  int64_t cents = 0;  // debit positive
  int64_t quantity = 0;
  int64_t original = 0;
};

int64_t Percent(int64_t cents, int64_t percent) { return (cents * percent + 50) / 100; }

// The short-term loan drawn each March, the dividend declared each May, and what an investment
// or a repayment leaves in the bank account at least, in cents.
constexpr int64_t kLoan = 100000000;
constexpr int64_t kDividend = 20000000;
constexpr int64_t kReserve = 20000000;

int DaysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<size_t>(month - 1)];
}

class Generator {
 public:
  Generator(const DemoOptions& options, BookSink& sink, const DemoProgress& progress)
      : options_(options), sink_(sink), progress_(progress), random_(options.seed) {}

  DemoStats Run() {
    if (options_.year < 1901 || options_.year > 9999) {
      throw std::runtime_error("the year must be from 1902 to 9999");
    }
    if (options_.lines < 0) throw std::runtime_error("the number of lines must not be negative");
    sink_.Begin();
    WriteSharedTables();
    SeedOpeningBalances();
    GenerateYear(options_.year - 1, std::max<int64_t>(options_.lines / 4, 0));
    GenerateYear(options_.year, options_.lines);
    // Planner statistics: without them SQLite may walk a whole index for a small subject.
    sink_.Execute("ANALYZE");
    sink_.Commit();
    stats_.subjects = static_cast<int64_t>(Chart().size());
    return stats_;
  }

 private:
  // The tables not tied to a year: the code trees, the carry-down rule and the settings.
  void WriteSharedTables() {
    const std::array<std::pair<const char*, const std::vector<CodeDef>*>, 3> trees = {
        std::pair{schema::kProjectTable, &kProjects},
        std::pair{schema::kDepartmentTable, &kDepartments},
        std::pair{schema::kCompanyTable, &kCompanies}};
    for (const auto& [table, codes] : trees) {
      Create(CodeTable(table));
      std::vector<CodeDef> all = *codes;
      if (table == schema::kCompanyTable && InGroup()) {
        all.insert(all.end(), kGroupCompanies.begin(), kGroupCompanies.end());
      }
      for (const CodeDef& c : all) {
        sink_.Insert(table,
                     {BookValue::Text(c.code), BookValue::Text(c.name), BookValue::Text(c.node)});
      }
    }
    Create(CodeTable(schema::kGoodsTable));
    for (const GoodsDef& g : kGoods) {
      sink_.Insert(schema::kGoodsTable,
                   {BookValue::Text(g.code), BookValue::Text(g.name), BookValue::Text(g.node)});
    }

    Create(schema::CarryDownTable());
    sink_.Insert(schema::kCarryDownTable,
                 {BookValue::Text("6001,6051,6111,6301,6401,6402,6403,6601,6602,6603,6711,6701,"
                                  "6801,6901 损益类"),
                  BookValue::Text("4103 本年利润")});

    Create(schema::SettingsTable());
    sink_.Insert(schema::kSettingsTable, {BookValue::Text(schema::kCashSubjectsSetting),
                                          BookValue::Text("1001 库存现金\r\n1002 银行存款\r\n1012 "
                                                          "其他货币资金")});
    sink_.Insert(schema::kSettingsTable,
                 {BookValue::Text("公司名称"),
                  BookValue::Text(InGroup() ? DemoGroupMembers()[Member()].full_name
                                            : "华东示范贸易有限公司")});
  }

  bool InGroup() const { return options_.member >= 0; }
  size_t Member() const { return static_cast<size_t>(options_.member); }
  static const char* CodeOf(int member) {
    return DemoGroupMembers()[static_cast<size_t>(member)].code;
  }

  // Makes a table of the books.
  void Create(const schema::Table& table) {
    sink_.CreateTable(table.name, schema::CreateTableStatement(table));
  }

  // A code table with the codes' names.
  static schema::Table CodeTable(const char* name) {
    schema::Table table = schema::CodeTable(name);
    table.InsertAfter(schema::kCodeColumn, {kCodeName, schema::kTextType});
    return table;
  }

  // Sets the balances the books start from: the opening entries of the older year.
  void SeedOpeningBalances() {
    auto put = [this](const std::string& subject, int64_t net, const std::string& company = "",
                      const std::string& goods = "", int64_t quantity = 0,
                      const std::string& currency = "", int64_t original = 0) {
      Balance& b = balances_[{subject, company, goods, currency}];
      b.cents += net;
      b.quantity += quantity;
      b.original += original;
    };
    put("100101", 865000);
    put("100201", 238654000);
    put("100202", 41520000);
    put("100203", 35500000, "", "", 0, "USD", 5000000);
    put("100204", 15600000, "", "", 0, "EUR", 2000000);
    put("101201", 3000000);
    put("1122", 18600000, "KH0101");
    put("1122", 9450000, "KH0102");
    put("1122", 23280000, "KH0201");
    put("1122", 5760000, "KH0202");
    put("1231", -2850000);
    put("122101", 500000);
    for (const GoodsDef& g : kGoods) {
      if (*g.subject == 0) continue;
      const int64_t quantity = g.max_sale * 4;
      put(g.subject, quantity * g.unit_cost, "", g.code, quantity);
    }
    put("160101", 180000000);
    put("160102", 42000000);
    put("160103", 26000000);
    put("160104", 13500000);
    put("1602", -51200000);
    put("1701", 24000000);
    put("1702", -4800000);
    put("1801", 3600000);
    put("2001", -50000000);
    put("2202", -13800000, "GYS01");
    put("2202", -8640000, "GYS02");
    put("2202", -4230000, "GYS03");
    put("222103", -3680000);
    if (InGroup() && options_.member != 0) {
      put("400101", -kSubsidiaryCapital);  // the parent's, all of it
    } else {
      put("400101", -240000000);
      put("400102", -60000000);
    }
    if (InGroup() && options_.member == 0) {
      for (int member = 1; member < static_cast<int>(DemoGroupMembers().size()); ++member) {
        put("1511", kSubsidiaryCapital, CodeOf(member));
      }
    }
    put("400201", -20000000);
    put("410101", -15600000);
    int64_t total = 0;
    for (const auto& [key, b] : balances_) total += b.cents;
    put("410415", -total);  // what is left over is the profit kept from earlier years
  }

  void GenerateYear(int year, int64_t target_lines) {
    year_ = year;
    item_table_ = schema::YearTable(year, schema::kVoucherLineSuffix);
    voucher_table_ = schema::YearTable(year, schema::kVoucherSuffix);
    const std::string subject_table = schema::YearTable(year, schema::kSubjectSuffix);
    Create(schema::SubjectTable(subject_table));
    for (const SubjectDef& s : Chart()) {
      sink_.Insert(subject_table,
                   {BookValue::Text(s.code), BookValue::Text(s.name),
                    BookValue::Text(s.debit ? "借" : "贷"), BookValue::Boolean(s.counterparty)});
    }
    // The voucher key is the table's key (in SQLite its rowid, which makes every line's join to
    // its voucher a rowid lookup: the figure statements run about a fifth faster), and a voucher
    // carries its summary, which the library does not read. Money is kept in cents.
    schema::Table vouchers = schema::VoucherTable(voucher_table_);
    vouchers.Retype(schema::kVoucherId, "INTEGER PRIMARY KEY")
        .Append({kSummary, schema::kTextType});
    Create(vouchers);
    schema::Table lines = schema::VoucherLineTable(item_table_);
    for (const char* column :
         {schema::kDebitMoney, schema::kCreditMoney, schema::kOriginalAmount}) {
      lines.Retype(column, kCentsType);
    }
    Create(lines);
    next_id_ = 1;

    WriteOpeningVoucher();
    const int64_t per_month = target_lines / 12;
    for (int month = 1; month <= 12; ++month) {
      GenerateMonth(month, per_month + (month <= target_lines % 12 ? 1 : 0));
    }
    // The indexes the figure statements need, built after the rows (faster than keeping them up
    // to date row by row). The code tables' indexes come with the first year.
    for (const std::string& statement : RecommendedIndexStatements(sink_.driver_name(), year)) {
      if (indexes_made_.insert(statement).second) sink_.Execute(statement);
    }
  }

  // The opening entries: one line per balance carried in, numbered -1 and dated 1900-01-01.
  void WriteOpeningVoucher() {
    std::vector<Line> lines;
    for (const auto& [key, b] : balances_) {
      if (b.cents == 0 && b.quantity == 0) continue;
      Line l = Net(std::get<0>(key), b.cents);
      l.company = std::get<1>(key);
      l.goods = std::get<2>(key);
      l.currency = std::get<3>(key);
      l.quantity = b.quantity;
      l.original = b.original;
      lines.push_back(std::move(l));
    }
    Emit(-1, "1900-01-01", "期初余额", lines, /*post=*/false);
  }

  void GenerateMonth(int month, int64_t target_lines) {
    month_ = month;
    number_in_month_ = 0;
    month_pnl_.clear();
    const int days = DaysInMonth(year_, month);
    // About 3.6 lines per voucher; days rise with the vouchers so that numbers follow dates.
    const int64_t estimate = std::max<int64_t>(target_lines / 4, 1);
    int64_t written = 0;
    int64_t k = 0;
    PayLastMonthTaxes();
    FinanceAndInvest();
    if (InGroup()) SettleIntercompany();
    while (written < target_lines) {
      const int day = 1 + static_cast<int>(std::min<int64_t>(k * (days - 1) / estimate, days - 2));
      written += Transaction(DayText(day));
      ++k;
    }
    if (InGroup()) TradeIntercompany(days - 1);
    MonthEnd(days);
  }

  // The month's intercompany trade of this company, as seller or buyer, on day `day`: the same
  // amount in both companies' books, computed from the pair, the year, the month and the size of
  // the books alone.
  void TradeIntercompany(int day) {
    const std::string date = DayText(day);
    const int64_t scale = std::max<int64_t>(options_.lines, 2000);
    for (const IntercompanyPair& pair : kIntercompany) {
      const int64_t step = (year_ * 12 + month_) * 37 + pair.seller * 11 + pair.buyer * 7;
      const int64_t net = pair.monthly * (80 + step % 41) / 100 * scale / 20000;
      if (pair.seller == options_.member) Sell(date, pair.buyer, net, "集团内销售");
      if (pair.buyer == options_.member) Buy(date, pair.seller, net);
    }
    if (options_.mismatch && options_.member == 0 && year_ == options_.year && month_ == 12) {
      Sell(DayText(day + 1), 2, kInTransit, "集团内销售（在途）");
    }
  }

  void Sell(const std::string& date, int buyer, int64_t net, const char* summary) {
    const int64_t vat = Percent(net, 6);
    Line receivable = Dr("1122", net + vat);
    receivable.company = CodeOf(buyer);
    Line revenue = Cr("600103", net);
    revenue.company = CodeOf(buyer);
    month_vat_ += vat;
    Emit(summary, date, {receivable, revenue, Cr("22210102", vat)});
  }

  // What is bought within the group is sold on at once, to a customer of the month: the cost of
  // that sale is the purchase.
  void Buy(const std::string& date, int seller, int64_t net) {
    const int64_t vat = Percent(net, 6);
    Line cost = Dr("640101", net);
    cost.company = CodeOf(seller);
    Line payable = Cr("2202", net + vat);
    payable.company = CodeOf(seller);
    month_vat_ -= vat;
    Emit("集团内采购", date, {cost, Dr("22210101", vat), payable});
    const std::string& customer =
        kDomesticCustomers[static_cast<size_t>(month_ + seller) % kDomesticCustomers.size()];
    const int64_t resale = Percent(net, 125);
    const int64_t output = Percent(resale, 13);
    Line receivable = Dr("1122", resale + output);
    receivable.company = customer;
    Line revenue = Cr("600101", resale);
    revenue.company = customer;
    month_vat_ += output;
    Emit("转售集团内采购", date, {receivable, revenue, Cr("22210102", output)});
  }

  // Each buyer pays, on the second day of the month, half of what it owed the seller at the
  // start of it: the seller's receivable and the buyer's payable are the same, so is the half.
  void SettleIntercompany() {
    const std::string date = DayText(2);
    for (const IntercompanyPair& pair : kIntercompany) {
      if (pair.seller == options_.member) {
        const int64_t half = Owed("1122", CodeOf(pair.buyer)) / 2;
        if (half <= 0) continue;
        Line settled = Cr("1122", half);
        settled.company = CodeOf(pair.buyer);
        Emit("收回集团内货款", date, {Dr("100201", half), settled});
      }
      if (pair.buyer == options_.member) {
        const int64_t half = -Owed("2202", CodeOf(pair.seller)) / 2;
        if (half <= 0) continue;
        Line paid = Dr("2202", half);
        paid.company = CodeOf(pair.seller);
        Emit("支付集团内货款", date, {paid, Cr("100201", half)});
      }
    }
  }

  std::string DayText(int day) const {
    return fmt::format("{:04}-{:02}-{:02}", year_, month_, day);
  }

  int64_t Stock(const GoodsDef& g) { return balances_[{g.subject, "", g.code, ""}].quantity; }
  int64_t Owed(const std::string& subject, const std::string& company) {
    return balances_[{subject, company, "", ""}].cents;
  }
  int64_t Plain(const std::string& subject) { return balances_[{subject, "", "", ""}].cents; }

  // Foreign exchange rates in ten-thousandths of a yuan; they drift a little month by month.
  int64_t Rate(const std::string& currency) const {
    return currency == "USD" ? 71000 + 100 * (month_ % 5) : 78000 - 100 * (month_ % 4);
  }

  // One ordinary business event; returns the number of lines written.
  int64_t Transaction(const std::string& date) {
    const int64_t roll = random_.Between(1, 100);
    if (roll <= 32) return Sale(date);
    if (roll <= 36) return ExportSale(date);
    if (roll <= 52) return Collect(date);
    if (roll <= 60) return Purchase(date, nullptr);
    if (roll <= 74) return PaySupplier(date);
    if (roll <= 84) return BankExpense(date);
    if (roll <= 92) return PettyCash(date);
    if (roll <= 96) return OtherIncome(date);
    return BankCharges(date);
  }

  const GoodsDef& RandomGoods() {
    for (;;) {
      const GoodsDef& g = random_.Pick(kGoods);
      if (*g.subject != 0) return g;
    }
  }

  int64_t Sale(const std::string& date) {
    const GoodsDef& g = RandomGoods();
    int64_t quantity = random_.Between(1, g.max_sale);
    if (Stock(g) < quantity) return Purchase(date, &g);
    const std::string customer = random_.Pick(kDomesticCustomers);
    const int64_t cost = quantity * g.unit_cost;
    const int64_t net = Percent(cost, random_.Between(125, 160));
    const int64_t vat = Percent(net, 13);
    const std::string staff = random_.Pick(kSalesStaff);
    const std::string project = random_.Pick(kSalesProjects);
    Line receivable = Dr("1122", net + vat);
    receivable.company = customer;
    receivable.project = project;
    Line revenue = Cr("600101", net);
    revenue.goods = g.code;
    revenue.quantity = quantity;
    revenue.company = customer;
    revenue.project = project;
    revenue.dept = staff;
    Line cost_line = Dr("640101", cost);
    cost_line.goods = g.code;
    cost_line.quantity = quantity;
    cost_line.project = project;
    Line stock = Cr(g.subject, cost);
    stock.goods = g.code;
    stock.quantity = quantity;
    month_vat_ += vat;
    return Emit(fmt::format("销售{} {}", g.name, quantity), date,
                {receivable, revenue, Cr("22210102", vat), cost_line, stock});
  }

  int64_t ExportSale(const std::string& date) {
    const GoodsDef& g = RandomGoods();
    const int64_t quantity = random_.Between(1, g.max_sale);
    if (Stock(g) < quantity) return Purchase(date, &g);
    const bool usd = random_.Chance(60);
    const std::string currency = usd ? "USD" : "EUR";
    const std::string customer = usd ? "KH0301" : "KH0302";
    const int64_t cost = quantity * g.unit_cost;
    const int64_t rmb_wanted = Percent(cost, random_.Between(130, 150));
    const int64_t foreign = rmb_wanted * 10000 / Rate(currency);
    const int64_t rmb = (foreign * Rate(currency) + 5000) / 10000;
    Line receivable = Dr("1122", rmb);
    receivable.company = customer;
    receivable.currency = currency;
    receivable.original = foreign;
    Line revenue = Cr("600102", rmb);
    revenue.goods = g.code;
    revenue.quantity = quantity;
    revenue.company = customer;
    revenue.currency = currency;
    revenue.original = foreign;
    Line cost_line = Dr("640102", cost);
    cost_line.goods = g.code;
    cost_line.quantity = quantity;
    Line stock = Cr(g.subject, cost);
    stock.goods = g.code;
    stock.quantity = quantity;
    return Emit(fmt::format("出口{} {}", g.name, quantity), date,
                {receivable, revenue, cost_line, stock});
  }

  int64_t Collect(const std::string& date) {
    const bool overseas = random_.Chance(15);
    const std::string customer =
        overseas ? (random_.Chance(60) ? "KH0301" : "KH0302") : random_.Pick(kDomesticCustomers);
    const int64_t owed = Owed("1122", customer);
    if (owed <= 100000) return Sale(date);
    if (!overseas) {
      const int64_t amount = Percent(owed, random_.Between(40, 100));
      const std::string bank = random_.Chance(80) ? "100201" : "100202";
      Line c = Cr("1122", amount);
      c.company = customer;
      return Emit("收回货款", date, {Dr(bank, amount), c});
    }
    const std::string currency = customer == "KH0301" ? "USD" : "EUR";
    const int64_t rmb_wanted = Percent(owed, random_.Between(50, 100));
    const int64_t foreign = rmb_wanted * 10000 / Rate(currency);
    const int64_t rmb = (foreign * Rate(currency) + 5000) / 10000;
    Line bank = Dr(currency == "USD" ? "100203" : "100204", rmb);
    bank.currency = currency;
    bank.original = foreign;
    Line c = Cr("1122", rmb);
    c.company = customer;
    c.currency = currency;
    c.original = foreign;
    return Emit("收回外汇货款", date, {bank, c});
  }

  // Buys the goods given, or the one whose stock is lowest against its usual sales.
  int64_t Purchase(const std::string& date, const GoodsDef* wanted) {
    const GoodsDef* g = wanted;
    if (g == nullptr) {
      for (const GoodsDef& candidate : kGoods) {
        if (*candidate.subject == 0) continue;
        if (g == nullptr || Stock(candidate) * g->max_sale < Stock(*g) * candidate.max_sale) {
          g = &candidate;
        }
      }
      // Stock well above what sells is not bought again.
      if (Stock(*g) >= 3 * g->max_sale) return Sale(date);
    }
    const int64_t quantity = g->max_sale * random_.Between(2, 5);
    const int64_t cost = quantity * g->unit_cost;
    const int64_t vat = Percent(cost, 13);
    Line stock = Dr(g->subject, cost);
    stock.goods = g->code;
    stock.quantity = quantity;
    Line payable = Cr("2202", cost + vat);
    payable.company = g->supplier;
    month_vat_ -= vat;
    Line input = Dr("22210101", vat);
    return Emit(fmt::format("采购{} {}", g->name, quantity), date, {stock, input, payable});
  }

  int64_t PaySupplier(const std::string& date) {
    const std::string supplier = random_.Pick(kSuppliers);
    const int64_t owed = -Owed("2202", supplier);
    if (owed <= 100000) return BankExpense(date);
    // Large debts are paid in parts, as far as the bank account allows.
    const std::string bank = Plain("100201") >= Plain("100202") ? "100201" : "100202";
    const int64_t amount = std::min(Percent(owed, random_.Between(70, 100)), Plain(bank) / 2);
    if (amount <= 100000) return Collect(date);
    Line d = Dr("2202", amount);
    d.company = supplier;
    return Emit("支付货款", date, {d, Cr(bank, amount)});
  }

  int64_t BankExpense(const std::string& date) {
    struct Kind {
      const char* subject;
      const char* summary;
      int64_t lo, hi;
    };
    static const std::vector<Kind> kinds = {
        {"660102", "广告宣传费", 200000, 3000000}, {"660103", "运输费", 50000, 800000},
        {"660105", "业务招待费", 30000, 500000},   {"660106", "展览费", 500000, 4000000},
        {"660205", "房租", 1500000, 1500000},      {"660206", "水电费", 200000, 900000},
        {"660209", "通讯费", 50000, 300000},       {"660210", "咨询费", 300000, 2000000},
        {"660207", "业务招待费", 20000, 300000},
    };
    const Kind& k = random_.Pick(kinds);
    const int64_t amount = random_.Between(k.lo, k.hi);
    if (Plain("100201") < amount) return Collect(date);
    Line expense = Dr(k.subject, amount);
    expense.dept = k.subject[3] == '1' ? random_.Pick(kSalesStaff) : "BM01";
    expense.project =
        k.subject[3] == '1' ? random_.Pick(kSalesProjects) : (random_.Chance(20) ? "XM03" : "");
    return Emit(k.summary, date, {expense, Cr("100201", amount)});
  }

  int64_t PettyCash(const std::string& date) {
    const int64_t amount = random_.Between(5000, 200000);
    if (Plain("100101") < amount) {
      const int64_t draw = 2000000;
      if (Plain("100201") < draw) return Collect(date);
      return Emit("提取备用金", date, {Dr("100101", draw), Cr("100201", draw)});
    }
    const bool travel = random_.Chance(50);
    Line expense = Dr(travel ? (random_.Chance(50) ? "660104" : "660203") : "660202", amount);
    static const std::vector<std::string> claimants = {"YG001", "YG002", "YG004", "YG005",
                                                       "YG006", "BM02",  "BM05"};
    expense.dept = random_.Pick(claimants);
    return Emit(travel ? "报销差旅费" : "购买办公用品", date, {expense, Cr("100101", amount)});
  }

  int64_t OtherIncome(const std::string& date) {
    switch (random_.Between(1, 5)) {
      case 1: {
        const int64_t amount = random_.Between(500000, 2000000);
        return Emit("收取租金", date, {Dr("100201", amount), Cr("605102", amount)});
      }
      case 2: {
        const int64_t amount = random_.Between(100000, 1000000);
        return Emit("收到政府补助", date, {Dr("100201", amount), Cr("630101", amount)});
      }
      case 3: {
        const int64_t amount = random_.Between(200000, 1500000);
        return Emit("收到理财收益", date, {Dr("101203", amount), Cr("6111", amount)});
      }
      case 4: {
        const int64_t amount = random_.Between(50000, 500000);
        if (Plain("100201") < amount) return Collect(date);
        return Emit("公益捐赠", date, {Dr("671101", amount), Cr("100201", amount)});
      }
      default: {
        // Goods sold as materials: other business income with its cost.
        const GoodsDef& g = kGoods[8];
        if (Stock(g) < 1) return Purchase(date, &g);
        const int64_t cost = g.unit_cost;
        const int64_t net = Percent(cost, 115);
        Line stock = Cr(g.subject, cost);
        stock.goods = g.code;
        stock.quantity = 1;
        Line other_cost = Dr("640201", cost);
        other_cost.goods = g.code;
        other_cost.quantity = 1;
        month_vat_ += Percent(net, 13);
        return Emit("销售边角料", date,
                    {Dr("100201", net + Percent(net, 13)), Cr("605101", net),
                     Cr("22210102", Percent(net, 13)), other_cost, stock});
      }
    }
  }

  int64_t BankCharges(const std::string& date) {
    if (random_.Chance(50)) {
      const int64_t amount = random_.Between(1000, 30000);
      return Emit("银行手续费", date, {Dr("660303", amount), Cr("100201", amount)});
    }
    const int64_t amount = random_.Between(10000, 200000);
    // Interest received is booked on the credit side of the expense subject.
    return Emit("利息收入", date, {Dr("100201", amount), Cr("660302", amount)});
  }

  // Pays what was accrued at the end of last month: surcharges, income tax each quarter.
  void PayLastMonthTaxes() {
    const std::string date = DayText(1);
    const int64_t city = -Plain("222105");
    const int64_t education = -Plain("222106");
    if (city > 0 && education > 0) {
      Emit("缴纳附加税", date,
           {Dr("222105", city), Dr("222106", education), Cr("100201", city + education)});
    }
    const int64_t withheld = -Plain("222104");
    if (withheld > 0)
      Emit("缴纳个人所得税", date, {Dr("222104", withheld), Cr("100201", withheld)});
    const int64_t income_tax = -Plain("222103");
    if ((month_ - 1) % 3 == 0 && income_tax > 0) {
      Emit("缴纳企业所得税", date, {Dr("222103", income_tax), Cr("100201", income_tax)});
    }
  }

  // The investing and financing of the year, on the first day of a month, each payment from the
  // fuller bank account as far as it allows: a short-term loan drawn in March and repaid in parts
  // from September on, a machine bought in June and software in October, a dividend declared in
  // May and paid from July on.
  void FinanceAndInvest() {
    const std::string date = DayText(1);
    const auto pay = [&](const char* summary, const std::string& subject, int64_t amount) {
      const std::string bank = Plain("100201") >= Plain("100202") ? "100201" : "100202";
      if (amount <= 0 || Plain(bank) < amount + kReserve) return false;
      Emit(summary, date, {Dr(subject, amount), Cr(bank, amount)});
      return true;
    };
    switch (month_) {
      case 3:
        Emit("取得短期借款", date, {Dr("100201", kLoan), Cr("2001", kLoan)});
        loan_owed_ += kLoan;
        break;
      case 5:
        Emit("宣告分配现金股利", date, {Dr("410402", kDividend), Cr("2232", kDividend)});
        break;
      case 6:
        pay("购入机器设备", "160102", 48000000);
        break;

      case 10:
        pay("购入软件", "1701", 12000000);
        break;
      default:
        break;
    }
    if (month_ >= 7) pay("支付现金股利", "2232", -Plain("2232"));
    // The loan is repaid in whole hundred thousands, as far as half the fuller account allows.
    const int64_t half = std::max(Plain("100201"), Plain("100202")) / 2;
    const int64_t part = std::min(loan_owed_, half / 10000000 * 10000000);
    if (month_ >= 9 && part >= 10000000 && pay("偿还短期借款", "2001", part)) loan_owed_ -= part;
  }

  // The foreign-currency bank accounts valued at the month's rate, the difference to 汇兑损益.
  void Revalue(const std::string& date) {
    for (const auto& [subject, currency] : {std::pair{"100203", "USD"}, {"100204", "EUR"}}) {
      const Balance& b = balances_[{subject, "", "", currency}];
      const int64_t difference = (b.original * Rate(currency) + 5000) / 10000 - b.cents;
      if (difference == 0) continue;
      Line bank = Net(subject, difference);
      bank.currency = currency;
      Emit("期末汇兑损益", date, {bank, Net("660304", -difference)});
    }
  }

  void MonthEnd(int days) {
    const std::string date = DayText(days);
    // Payroll: accrue, withhold the employees' income tax, then pay what is left.
    const int64_t sales_pay = 9600000 + random_.Between(0, 600000);
    const int64_t office_pay = 7200000 + random_.Between(0, 300000);
    Line sales = Dr("660101", sales_pay);
    sales.dept = "BM03";
    Line office = Dr("660201", office_pay);
    office.dept = "BM01";
    Emit("计提工资", date, {sales, office, Cr("221101", sales_pay + office_pay)});
    const int64_t withheld = Percent(sales_pay + office_pay, 4);
    Emit("代扣个人所得税", date, {Dr("221101", withheld), Cr("222104", withheld)});
    Emit("发放工资", date,
         {Dr("221101", sales_pay + office_pay - withheld),
          Cr("100201", sales_pay + office_pay - withheld)});
    // Interest on the short-term loans at the end of each quarter (4.35 % a year).
    if (month_ % 3 == 0) {
      const int64_t interest = -Plain("2001") * 435 / 40000;
      if (interest > 0) {
        Emit("支付借款利息", date, {Dr("660301", interest), Cr("100201", interest)});
      }
    }
    // Depreciation and amortisation.
    Emit("计提折旧", date, {Dr("660204", 1386000), Cr("1602", 1386000)});
    Emit("无形资产摊销", date, {Dr("660208", 200000), Cr("1702", 200000)});
    Revalue(date);
    // Value added tax of the month, and the surcharges on it.
    // Input tax beyond the output tax is kept for the next month.
    if (month_vat_ > 0) {
      Emit("缴纳增值税", date, {Dr("22210103", month_vat_), Cr("100201", month_vat_)});
      const int64_t city = Percent(month_vat_, 7);
      const int64_t education = Percent(month_vat_, 3);
      Emit("计提附加税", date,
           {Dr("6403", city + education), Cr("222105", city), Cr("222106", education)});
      month_vat_ = 0;
    }
    // Income tax on the month's profit.
    int64_t profit = 0;
    for (const auto& [subject, net] : month_pnl_) profit -= net;
    if (profit > 0) {
      const int64_t tax = Percent(profit, 25);
      Emit("计提所得税", date, {Dr("6801", tax), Cr("222103", tax)});
    }
    // Close every income and expense subject into 本年利润.
    std::vector<Line> closing;
    int64_t total = 0;
    for (const auto& [subject, net] : month_pnl_) {
      if (net == 0) continue;
      closing.push_back(Net(subject, -net));
      total += net;
    }
    if (!closing.empty()) {
      closing.push_back(Net("4103", total));
      Emit("结转损益", date, closing);
    }
    if (month_ == 12) {
      const int64_t year_profit = -Plain("4103");
      if (year_profit != 0) {
        Emit("结转本年利润", date, {Net("4103", year_profit), Net("410415", -year_profit)});
      }
    }
  }

  int64_t Emit(const std::string& summary, const std::string& date,
               const std::vector<Line>& lines) {
    return Emit(++number_in_month_, date, summary, lines, /*post=*/true);
  }

  // Writes one voucher and, when `post`, adds its lines to the running balances.
  int64_t Emit(int64_t number, const std::string& date, const std::string& summary,
               const std::vector<Line>& lines, bool post) {
    int64_t debit = 0;
    int64_t credit = 0;
    for (const Line& l : lines) {
      debit += l.debit;
      credit += l.credit;
    }
    if (debit != credit) {
      throw std::logic_error(fmt::format("voucher {} {} does not balance", date, summary));
    }
    const int64_t id = next_id_++;
    sink_.Insert(voucher_table_, {BookValue::Integer(id), BookValue::Integer(number),
                                  BookValue::DateText(date), BookValue::Text(summary)});
    for (const Line& l : lines) {
      sink_.Insert(
          item_table_,
          {BookValue::Integer(id), BookValue::Text(l.subject), BookValue::Cents(l.debit),
           BookValue::Cents(l.credit), BookValue::Integer(l.quantity), BookValue::Cents(l.original),
           BookValue::Text(l.currency), BookValue::Text(l.project), BookValue::Text(l.dept),
           BookValue::Text(l.company), BookValue::Text(l.goods)});
      if (!post) continue;
      // Balances are kept per company, goods and currency only where the books carry them
      // forward that way: receivables and payables, stock, foreign-currency bank accounts.
      const bool by_company = l.subject == "1122" || l.subject == "2202";
      const bool by_goods = l.subject.starts_with("1405");
      const bool by_currency = l.subject.starts_with("1002");
      Balance& b = balances_[{l.subject, by_company ? l.company : "", by_goods ? l.goods : "",
                              by_currency ? l.currency : ""}];
      const int64_t net = l.debit - l.credit;
      b.cents += net;
      const int64_t sign = net >= 0 ? 1 : -1;
      if (by_goods) b.quantity += sign * l.quantity;
      if (by_currency) b.original += sign * l.original;
      if (l.subject[0] == '6') month_pnl_[l.subject] += net;
    }
    ++stats_.vouchers;
    stats_.lines += static_cast<int64_t>(lines.size());
    if (progress_)
      progress_(stats_.lines, options_.lines + std::max<int64_t>(options_.lines / 4, 0));
    return static_cast<int64_t>(lines.size());
  }

  const DemoOptions& options_;
  BookSink& sink_;
  const DemoProgress& progress_;
  Random random_;
  DemoStats stats_;
  std::map<BalanceKey, Balance> balances_;
  std::map<std::string, int64_t> month_pnl_;
  int64_t month_vat_ = 0;
  int64_t loan_owed_ = 0;  // what is left to repay of the loans of March
  int year_ = 0;
  int month_ = 1;
  int64_t next_id_ = 1;
  int64_t number_in_month_ = 0;
  std::string item_table_;
  std::string voucher_table_;
  std::set<std::string> indexes_made_;
};

}  // namespace

DemoStats GenerateDemoBooks(const DemoOptions& options, BookSink& sink,
                            const DemoProgress& progress) {
  return Generator(options, sink, progress).Run();
}

}  // namespace tallyweave::tool
