/*
 * Holds the localized text rows that the alert mails are built from, seven texts to a row, and two
 * helpers that fill the "@n" placeholders some rows carry. A row that names a web address cannot
 * be one literal. So each of its languages is first joined at compile time by Join from a leading
 * text, the address constant and a closing text, and the row then points at the joined buffer. All
 * other rows are plain literals. Once a text is picked by language, its placeholders are filled
 * either by Replace_At1_By_PercentS, which handles the first "@1" only, or by FillPlaceholders,
 * which fills several named ones in one pass.
 */
#include "TransportManager/QVService/ESAAlertStrings.h"

#include <algorithm>
#include <vector>

#include "shared/VendorConstants.h"

// Every row lists its texts in the order of EmailLanguages: English,
// Japanese, German, French, Simplified Chinese, Korean, Traditional Chinese.
// The English texts are the ones dashboard users and support know; keep them
// exactly as they are, spelling included.

namespace {

// A text made of three constant parts, joined when the program is built, so
// that the rows naming a web address stay constant like all others.
template <size_t N>
struct JoinedText {
    // Value-initialized to all zeros, so the element after the last copied character is already
    // the terminator; Join writes only the characters before it.
    wchar_t text[N] = {};
};

// A, B and C are the array lengths including each part's terminating null, so a literal of k
// characters arrives with length k + 1.
template <size_t A, size_t B, size_t C>
constexpr JoinedText<A + B + C - 2> Join(const wchar_t (&a)[A], const wchar_t (&b)[B], const wchar_t (&c)[C])
{
    // The size drops three terminators and keeps room for one. For L"ab", L"cd" and L"e" the
    // lengths are 3, 3 and 2, so N is 3 + 3 + 2 - 2 = 6, and the buffer holds "abcde" followed by
    // a single zero.
    JoinedText<A + B + C - 2> joined;
    // n is the next free slot and runs straight through all three parts; after the last loop it
    // equals N - 1, the index of the terminator.
    size_t n = 0;
    // i + 1 < A stops one element short, which leaves out the part's own terminator. A part that
    // is an empty literal (A == 1) contributes nothing. The loop copies every other element as it
    // stands, so the length comes from the array size, not from a search for a null.
    for (size_t i = 0; i + 1 < A; ++i)
        joined.text[n++] = a[i];
    for (size_t i = 0; i + 1 < B; ++i)
        joined.text[n++] = b[i];
    for (size_t i = 0; i + 1 < C; ++i)
        joined.text[n++] = c[i];
    // Returned by value into constexpr variables, so the whole join runs during compilation and
    // the result sits in static storage for the life of the program.
    return joined;
}

// Disk sets of a first-generation unit, in each language.
constexpr auto kIncompatibleDiskPack_en = Join(
    L"The set of disks you have inserted was created using a 1st Generation Movra. To make this set compatible, use "
    L"your old Movra and a separate location to transfer all data off these disks. Once your data is transferred then "
    L"re-insert them into this Movra and click the Reset button in Advanced Controls - Tools. Resetting will erase ALL "
    L"data on the disks. After the reset, transfer your data back on to this Movra.\n\nFor more information, please "
    L"visit ",
    kMovraMigrationWebAddress, L". ");
// Each language places the address inside its own sentence. Japanese, for example, names the
// address before the verb, so its closing part carries the end of the sentence rather than only a
// full stop.
constexpr auto kIncompatibleDiskPack_ja = Join(
    L"挿入されたディスクセットは第 1 世代の Movra で作成されたものです。このセットを使用できるようにするには、以前の "
    L"Movra と別の保存場所を使用して、これらのディスクからすべてのデータを移してください。データを移し終えたら、ディスク"
    L"をこの Movra に挿入し直し、[詳細コントロール] - [ツール] の [リセット] ボタンをクリックしてください。リセットする"
    L"とディスク上のすべてのデータが消去されます。リセット後、データをこの Movra に戻してください。\n\n詳細については、",
    kMovraMigrationWebAddress, L" を参照してください。");
constexpr auto kIncompatibleDiskPack_de = Join(
    L"Die eingesetzten Festplatten wurden mit einem Movra der 1. Generation eingerichtet. Um sie kompatibel zu machen, "
    L"übertragen Sie mit Ihrem alten Movra alle Daten von diesen Festplatten an einen anderen Speicherort. Setzen Sie "
    L"die Festplatten nach der Übertragung wieder in dieses Movra ein und klicken Sie unter \"Erweiterte Steuerung - "
    L"Werkzeuge\" auf \"Zurücksetzen\". Beim Zurücksetzen werden ALLE Daten auf den Festplatten gelöscht. Übertragen "
    L"Sie Ihre Daten nach dem Zurücksetzen wieder auf dieses Movra.\n\nWeitere Informationen finden Sie unter ",
    kMovraMigrationWebAddress, L". ");
constexpr auto kIncompatibleDiskPack_fr = Join(
    L"Le jeu de disques que vous avez inséré a été créé avec un Movra de 1re génération. Pour rendre ce jeu compatible, "
    L"utilisez votre ancien Movra et un autre emplacement pour transférer toutes les données de ces disques. Une fois "
    L"vos données transférées, réinsérez les disques dans ce Movra et cliquez sur le bouton Réinitialiser dans "
    L"Contrôles avancés - Outils. La réinitialisation efface TOUTES les données des disques. Après la "
    L"réinitialisation, transférez à nouveau vos données sur ce Movra.\n\nPour plus d'informations, consultez ",
    kMovraMigrationWebAddress, L". ");
// The Chinese variants close the sentence with a full-width full stop directly after the address,
// with no trailing space.
constexpr auto kIncompatibleDiskPack_zhHans = Join(
    L"您插入的磁盘组是使用第一代 Movra 创建的。要使此磁盘组兼容，请使用旧的 Movra 和另一个存储位置，将这些磁盘上的所有"
    L"数据转移出去。数据转移完成后，将磁盘重新插入此 Movra，然后在“高级控制 - 工具”中单击“重置”按钮。重置将清除磁盘上的"
    L"所有数据。重置后，将数据转移回此 Movra。\n\n有关详细信息，请访问 ",
    kMovraMigrationWebAddress, L"。");
constexpr auto kIncompatibleDiskPack_ko = Join(
    L"삽입한 디스크 세트는 1세대 Movra에서 만든 것입니다. 이 세트를 호환되도록 하려면 이전 Movra와 별도의 저장 위치를 "
    L"사용하여 이 디스크의 모든 데이터를 옮기십시오. 데이터를 옮긴 후 디스크를 이 Movra에 다시 삽입하고 고급 제어 - "
    L"도구에서 재설정 버튼을 클릭하십시오. 재설정하면 디스크의 모든 데이터가 지워집니다. 재설정 후 데이터를 이 Movra로 "
    L"다시 옮기십시오.\n\n자세한 내용은 다음 웹 사이트를 참조하십시오: ",
    kMovraMigrationWebAddress, L". ");
constexpr auto kIncompatibleDiskPack_zhHant = Join(
    L"您插入的磁碟組是使用第一代 Movra 建立的。若要使此磁碟組相容，請使用舊的 Movra 和另一個儲存位置，將這些磁碟上的所有"
    L"資料移出。資料移出後，將磁碟重新插入此 Movra，然後在「進階控制 - 工具」中按一下「重設」按鈕。重設將清除磁碟上的所有"
    L"資料。重設後，將資料移回此 Movra。\n\n如需詳細資訊，請造訪 ",
    kMovraMigrationWebAddress, L"。");

// Drives the unit does not recognise.
constexpr auto kMismatchedDisks_en = Join(
    L"Movra doesn't recognize some of the drives you have installed in the data bays. They may have been previously "
    L"formatted by Movra or are from another Movra. To troubleshoot, please consult the User's Guide or visit ",
    kMovraSupportWebAddress, L". ");
constexpr auto kMismatchedDisks_ja = Join(
    L"データベイに取り付けられた一部のドライブを Movra が認識できません。これらのドライブは以前に Movra でフォーマット"
    L"されたか、別の Movra のものである可能性があります。トラブルシューティングについては、ユーザーガイドを参照するか、",
    kMovraSupportWebAddress, L" にアクセスしてください。");
constexpr auto kMismatchedDisks_de = Join(
    L"Movra erkennt einige der Laufwerke in den Laufwerksschächten nicht. Sie wurden möglicherweise zuvor von Movra "
    L"formatiert oder stammen aus einem anderen Movra. Hilfe zur Fehlerbehebung finden Sie im Benutzerhandbuch oder "
    L"unter ",
    kMovraSupportWebAddress, L". ");
constexpr auto kMismatchedDisks_fr = Join(
    L"Movra ne reconnaît pas certains des disques installés dans les baies. Ils ont peut-être déjà été formatés par "
    L"Movra ou proviennent d'un autre Movra. Pour résoudre le problème, consultez le Guide de l'utilisateur ou rendez-"
    L"vous sur ",
    kMovraSupportWebAddress, L". ");
constexpr auto kMismatchedDisks_zhHans = Join(
    L"Movra 无法识别您安装在数据托架中的部分驱动器。这些驱动器可能之前已由 Movra 格式化，或来自另一台 Movra。要排除故障，"
    L"请参阅用户指南或访问 ",
    kMovraSupportWebAddress, L"。");
constexpr auto kMismatchedDisks_ko = Join(
    L"Movra에서 데이터 베이에 설치한 일부 드라이브를 인식하지 못합니다. 이 드라이브는 이전에 Movra에서 포맷되었거나 다른 "
    L"Movra의 드라이브일 수 있습니다. 문제를 해결하려면 사용 설명서를 참조하거나 다음 웹 사이트를 방문하십시오: ",
    kMovraSupportWebAddress, L". ");
constexpr auto kMismatchedDisks_zhHant = Join(
    L"Movra 無法識別您安裝在資料插槽中的部分磁碟機。這些磁碟機可能先前已由 Movra 格式化，或來自另一台 Movra。若要進行疑難"
    L"排解，請參閱使用者指南或造訪 ",
    kMovraSupportWebAddress, L"。");

// A status the service does not know.
constexpr auto kUnknownStatus_en = Join(L"Please review our support website at ", kMovraSupportWebAddress, L". ");
// The Japanese text wraps the address in parentheses, so its leading part ends with "(" and its
// closing part starts with ")".
constexpr auto kUnknownStatus_ja = Join(L"サポート Web サイト (", kMovraSupportWebAddress, L") を確認してください。");
constexpr auto kUnknownStatus_de = Join(L"Bitte besuchen Sie unsere Support-Website unter ", kMovraSupportWebAddress, L". ");
constexpr auto kUnknownStatus_fr =
    Join(L"Consultez notre site Web d'assistance à l'adresse ", kMovraSupportWebAddress, L". ");
constexpr auto kUnknownStatus_zhHans = Join(L"请访问我们的支持网站 ", kMovraSupportWebAddress, L"。");
constexpr auto kUnknownStatus_ko = Join(L"지원 웹 사이트를 확인하십시오: ", kMovraSupportWebAddress, L". ");
constexpr auto kUnknownStatus_zhHant = Join(L"請造訪我們的支援網站 ", kMovraSupportWebAddress, L"。");

}  // namespace

// Copies the text and swaps its first "@1" for "%ls", the wide-string conversion of printf-style
// formatting, so the row can serve as a format string with the name passed as its argument.
// Example: "Failed to log into target @1." becomes "Failed to log into target %ls.". A text
// without "@1" comes back unchanged, and any later "@1" is left as it is.
std::wstring Replace_At1_By_PercentS(const std::wstring& text)
{
    std::wstring result = text;
    const size_t at = result.find(L"@1");
    // A count of 2 removes exactly the two characters of "@1" and inserts the three of "%ls", so
    // the result is one character longer than the input.
    if (at != std::wstring::npos)
        result.replace(at, 2, L"%ls");
    return result;
}

// Replaces the first occurrence of each placeholder in text by its value, in one left-to-right
// pass. All positions are taken from the original text, so a value that itself contains a
// placeholder is never expanded again, and the pairs may be given in any order. Example: "@1 has
// reached @2% full ... in @3." with @1 → "Data", @2 → "92" and @3 → "Data" yields "Data has
// reached 92% full ... in Data.". A placeholder absent from the text is ignored. A second
// occurrence of the same placeholder is copied literally.
std::wstring FillPlaceholders(const std::wstring& text,
                              std::initializer_list<std::pair<const wchar_t*, std::wstring>> values)
{
    // Where each placeholder first occurs in the text itself.
    struct Spot {
        // Index in text where the placeholder starts.
        size_t at;
        // Length of the placeholder in characters, so the pass knows how much of text the value
        // replaces.
        size_t length;
        // Points into the initializer list passed by the caller, which lives until the call
        // returns, so the pointer stays valid for the whole pass.
        const std::wstring* value;
    };
    std::vector<Spot> spots;
    for (const auto& [placeholder, value] : values) {
        // find returns only the first match, which is why each placeholder is replaced at most
        // once.
        const size_t at = text.find(placeholder);
        if (at != std::wstring::npos)
            spots.push_back({at, std::char_traits<wchar_t>::length(placeholder), &value});
    }
    // The build loop needs the spots in ascending position, so that it walks text from left to
    // right whatever order the pairs came in and each stretch copied between two spots has a
    // non-negative length.
    std::sort(spots.begin(), spots.end(), [](const Spot& a, const Spot& b) { return a.at < b.at; });
    std::wstring result;
    // from marks the first character of text not yet copied or consumed by a placeholder.
    size_t from = 0;
    for (const Spot& spot : spots) {
        // A spot that starts before from lies inside the placeholder just replaced, for instance a
        // placeholder that is the tail of a longer one found earlier. Skipping it means each
        // character of text is used once, and spot.at - from never goes below zero.
        if (spot.at < from)
            continue;  // overlaps the placeholder before it
        // Copies the literal text between the previous placeholder's end and this one's start;
        // when two placeholders touch, the count is zero and nothing is added.
        result.append(text, from, spot.at - from);
        result += *spot.value;
        from = spot.at + spot.length;
    }
    // Copies the tail after the last placeholder. npos means up to the end, and when from equals
    // the text length nothing is appended. With no spots at all, the result is a plain copy of
    // text.
    result.append(text, from, std::wstring::npos);
    return result;
}

// The three subject rows give only the severity words at the front of the subject line; they hold
// no placeholder, because the device name is added after them.
AlertTextRow kAlertString_EmailSubject_Critical = {
    L"Critical Movra Alert",
    L"Movra 重大アラート",
    L"Kritischer Movra-Alarm",
    L"Alerte critique Movra",
    L"Movra 严重警报",
    L"Movra 심각한 경고",
    L"Movra 嚴重警報",
};

AlertTextRow kAlertString_EmailSubject_Warning = {
    L"Movra Warning",
    L"Movra 警告",
    L"Movra-Warnung",
    L"Avertissement Movra",
    L"Movra 警告",
    L"Movra 경고",
    L"Movra 警告",
};

AlertTextRow kAlertString_EmailSubject_Notification = {
    L"Movra Notification",
    L"Movra 通知",
    L"Movra-Benachrichtigung",
    L"Notification Movra",
    L"Movra 通知",
    L"Movra 알림",
    L"Movra 通知",
};

// This row and the next are titles that take the device name in place of @1. Code that fills them
// must search for the placeholder, since rows elsewhere put it at different places in different
// languages.
AlertTextRow kUIString_Rebuild = {
    L"@1 rebuild completed",
    L"@1 の再構築が完了しました",
    L"Wiederherstellung von @1 abgeschlossen",
    L"Reconstruction de @1 terminée",
    L"@1 重建已完成",
    L"@1 재구축 완료",
    L"@1 重建已完成",
};

AlertTextRow kUIString_ToSDR_Title = {
    L"@1 converted to SDR",
    L"@1 は SDR に変換されました",
    L"@1 in SDR umgewandelt",
    L"@1 converti en SDR",
    L"@1 已转换为 SDR",
    L"@1이(가) SDR로 변환됨",
    L"@1 已轉換為 SDR",
};

// The descriptor rows open the long-form message, and a format row below is appended directly
// after one of them, so neither descriptor ends with punctuation of its own.
AlertTextRow kAlertString_EmailMessage_SharedMovraDescriptor = {
    L"Your Shared Movra",
    L"お使いの共有 Movra",
    L"Ihr freigegebenes Movra",
    L"Votre Movra partagé",
    L"您的共享 Movra",
    L"사용자의 공유 Movra",
    L"您的共用 Movra",
};

AlertTextRow kAlertString_EmailMessage_MovraDescriptor = {
    L"Your Movra",
    L"お使いの Movra",
    L"Ihr Movra",
    L"Votre Movra",
    L"您的 Movra",
    L"사용자의 Movra",
    L"您的 Movra",
};

// The format rows begin with their own separator so they can follow a descriptor directly. English
// uses ": ", French " : " because French typography puts a space before a colon, and the Chinese
// rows a full-width colon with no space. Each row has "@1" inside quotation marks, where the
// device name goes.
AlertTextRow kAlertString_EmailMessageFormat_Critical = {
    L": \"@1\" has reported the following critical alert.",
    L": \"@1\" が次の重大アラートを報告しました。",
    L": \"@1\" hat den folgenden kritischen Alarm gemeldet.",
    L" : \"@1\" a signalé l'alerte critique suivante.",
    L"：“@1”报告了以下严重警报。",
    L": \"@1\"에서 다음 심각한 경고를 보고했습니다.",
    L"：「@1」回報了以下嚴重警報。",
};

AlertTextRow kAlertString_EmailMessageFormat_Warning = {
    L": \"@1\" has reported the following warning alert.",
    L": \"@1\" が次の警告を報告しました。",
    L": \"@1\" hat die folgende Warnung gemeldet.",
    L" : \"@1\" a signalé l'avertissement suivant.",
    L"：“@1”报告了以下警告。",
    L": \"@1\"에서 다음 경고를 보고했습니다.",
    L"：「@1」回報了以下警告。",
};

AlertTextRow kAlertString_EmailMessageFormat_Informational = {
    L": \"@1\" has reported the following informational alert.",
    L": \"@1\" が次の情報アラートを報告しました。",
    L": \"@1\" hat die folgende Informationsmeldung gemeldet.",
    L" : \"@1\" a signalé l'alerte d'information suivante.",
    L"：“@1”报告了以下信息警报。",
    L": \"@1\"에서 다음 정보 알림을 보고했습니다.",
    L"：「@1」回報了以下資訊警報。",
};

AlertTextRow kStatusString_IncompatibleMovraOnMovraShare = {
    L"MovraShare cannot recognize the attached Movra because it has an older version of Movra Firmware. Check for "
    L"updates. ",
    L"接続されている Movra の Movra ファームウェアが古いため、MovraShare はこの Movra を認識できません。アップデートを"
    L"確認してください。 ",
    L"MovraShare kann das angeschlossene Movra nicht erkennen, da es eine ältere Version der Movra-Firmware verwendet. "
    L"Suchen Sie nach Updates. ",
    L"MovraShare ne peut pas reconnaître le Movra connecté, car il utilise une ancienne version du firmware Movra. "
    L"Recherchez les mises à jour. ",
    L"MovraShare 无法识别所连接的 Movra，因为它的 Movra 固件版本较旧。请检查更新。 ",
    L"연결된 Movra의 Movra 펌웨어 버전이 오래되어 MovraShare에서 인식할 수 없습니다. 업데이트를 확인하십시오. ",
    L"MovraShare 無法識別所連接的 Movra，因為它的 Movra 韌體版本較舊。請檢查更新。 ",
};

// No placeholder, so the text names no bay; which drive failed can only appear in what the mail
// adds around this text.
AlertTextRow kStatusString_BadDisk = {
    L"Red Alert. Movra detected a hard drive failure. Replace the hard drive indicated by the blinking red light. ",
    L"レッドアラート。Movra がハードドライブの障害を検出しました。赤いランプが点滅しているハードドライブを交換してくだ"
    L"さい。 ",
    L"Roter Alarm. Movra hat einen Festplattenausfall erkannt. Ersetzen Sie die Festplatte, die durch die blinkende "
    L"rote Leuchte angezeigt wird. ",
    L"Alerte rouge. Movra a détecté une défaillance de disque dur. Remplacez le disque dur signalé par le voyant rouge "
    L"clignotant. ",
    L"红色警报。Movra 检测到硬盘故障。请更换红色指示灯闪烁的硬盘。 ",
    L"위험 경고. Movra에서 하드 드라이브 오류를 감지했습니다. 빨간색 표시등이 깜박이는 하드 드라이브를 교체하십시오. ",
    L"紅色警報。Movra 偵測到硬碟故障。請更換紅色指示燈閃爍的硬碟。 ",
};

// Covers the accelerator card alone; the row after it covers the card and hard drives together.
AlertTextRow kStatusString_Bad_MSATA = {
    L"Movra detected the Accelerator Card has failed. Replace the Accelerator Card located underneath Movra. ",
    L"Movra がアクセラレータカードの障害を検出しました。Movra の底面にあるアクセラレータカードを交換してください。 ",
    L"Movra hat einen Ausfall der Accelerator Card erkannt. Ersetzen Sie die Accelerator Card an der Unterseite von "
    L"Movra. ",
    L"Movra a détecté une défaillance de la carte d'accélération. Remplacez la carte d'accélération située sous le "
    L"Movra. ",
    L"Movra 检测到加速卡发生故障。请更换位于 Movra 底部的加速卡。 ",
    L"Movra에서 가속 카드 오류를 감지했습니다. Movra 아래쪽에 있는 가속 카드를 교체하십시오. ",
    L"Movra 偵測到加速卡發生故障。請更換位於 Movra 底部的加速卡。 ",
};

// Unlike the two rows before it, each text ends with a colon (full-width in the Chinese rows) and
// a space, so it reads as an introduction to what is written after it.
AlertTextRow kStatusString_Bad_All = {
    L"Movra detected the Accelerator Card and a hard drive failures. Replace the Accelerator Card located underneath "
    L"Movra and the hard drives indicated by the blinking red light: ",
    L"Movra がアクセラレータカードとハードドライブの障害を検出しました。Movra の底面にあるアクセラレータカードと、赤い"
    L"ランプが点滅しているハードドライブを交換してください: ",
    L"Movra hat einen Ausfall der Accelerator Card und von Festplatten erkannt. Ersetzen Sie die Accelerator Card an "
    L"der Unterseite von Movra und die Festplatten, die durch die blinkende rote Leuchte angezeigt werden: ",
    L"Movra a détecté une défaillance de la carte d'accélération et de disques durs. Remplacez la carte "
    L"d'accélération située sous le Movra ainsi que les disques durs signalés par le voyant rouge clignotant : ",
    L"Movra 检测到加速卡和硬盘故障。请更换位于 Movra 底部的加速卡以及红色指示灯闪烁的硬盘： ",
    L"Movra에서 가속 카드 및 하드 드라이브 오류를 감지했습니다. Movra 아래쪽에 있는 가속 카드와 빨간색 표시등이 깜박이는 "
    L"하드 드라이브를 교체하십시오: ",
    L"Movra 偵測到加速卡和硬碟故障。請更換位於 Movra 底部的加速卡以及紅色指示燈閃爍的硬碟： ",
};

// Each language holds @1, @2 and @3 once, so this row needs FillPlaceholders;
// Replace_At1_By_PercentS would fill only @1. The "%" after @2 is literal text, so the value for
// @2 is the bare number: "92" gives "92%". The CR LF inside the text splits it into two lines of
// the mail body.
AlertTextRow kStatusString_VolumeUsageOverLimit = {
    L"@1 has reached @2% full.\r\nRecommended Actions: Free up disk space by deleting non-critical data in @3. "
    L"Consider relocating folders or files to another volume that is not near full.",
    L"@1 の使用率が @2% に達しました。\r\n推奨される対処: @3 内の重要でないデータを削除してディスク容量を確保してくだ"
    L"さい。フォルダやファイルを、空き容量に余裕のある別のボリュームに移動することも検討してください。",
    L"@1 ist zu @2% voll.\r\nEmpfohlene Maßnahmen: Geben Sie Speicherplatz frei, indem Sie nicht benötigte Daten auf "
    L"@3 löschen. Verschieben Sie gegebenenfalls Ordner oder Dateien auf ein anderes Volume, das noch nicht fast voll "
    L"ist.",
    L"@1 est plein à @2%.\r\nActions recommandées : libérez de l'espace disque en supprimant des données non "
    L"essentielles sur @3. Envisagez de déplacer des dossiers ou des fichiers vers un autre volume qui n'est pas "
    L"presque plein.",
    L"@1 的使用量已达到 @2%。\r\n建议的操作：删除 @3 中的非关键数据以释放磁盘空间。请考虑将文件夹或文件移到另一个未满的卷。",
    L"@1의 사용량이 @2%에 도달했습니다.\r\n권장 조치: @3에서 중요하지 않은 데이터를 삭제하여 디스크 공간을 확보하십시오. "
    L"폴더나 파일을 여유 공간이 충분한 다른 볼륨으로 옮기는 것을 고려하십시오.",
    L"@1 的使用量已達到 @2%。\r\n建議的動作：刪除 @3 中的非關鍵資料以釋放磁碟空間。請考慮將檔案夾或檔案移到另一個未滿的"
    L"卷宗。",
};

// The 95% is written into each text, so there is nothing to fill.
AlertTextRow kStatusString_VolumeUsageOverLimitAll = {
    L"Movra volume used capacity has reached 95%. Recommended Actions: Free up disk space by deleting non-critical "
    L"data.",
    L"Movra ボリュームの使用容量が 95% に達しました。推奨される対処: 重要でないデータを削除してディスク容量を確保して"
    L"ください。",
    L"Die belegte Kapazität der Movra-Volumes hat 95% erreicht. Empfohlene Maßnahmen: Geben Sie Speicherplatz frei, "
    L"indem Sie nicht benötigte Daten löschen.",
    L"La capacité utilisée des volumes Movra a atteint 95%. Actions recommandées : libérez de l'espace disque en "
    L"supprimant des données non essentielles.",
    L"Movra 卷的已用容量已达到 95%。建议的操作：删除非关键数据以释放磁盘空间。",
    L"Movra 볼륨의 사용 용량이 95%에 도달했습니다. 권장 조치: 중요하지 않은 데이터를 삭제하여 디스크 공간을 확보하십시오.",
    L"Movra 卷宗的已用容量已達到 95%。建議的動作：刪除非關鍵資料以釋放磁碟空間。",
};

AlertTextRow kStatusString_RedThresholdExceeded = {
    L"Red Alert. Movra is critically low on capacity. Please add or replace a disk to increase capacity or you will "
    L"experience an impact in performance. ",
    L"レッドアラート。Movra の空き容量が危険なほど少なくなっています。ディスクを追加または交換して容量を増やしてくだ"
    L"さい。そうしないとパフォーマンスが低下します。 ",
    L"Roter Alarm. Die Kapazität von Movra ist kritisch niedrig. Fügen Sie eine Festplatte hinzu oder ersetzen Sie "
    L"eine, um die Kapazität zu erhöhen, da sonst die Leistung beeinträchtigt wird. ",
    L"Alerte rouge. La capacité de Movra est dangereusement faible. Ajoutez ou remplacez un disque pour augmenter la "
    L"capacité, faute de quoi les performances seront affectées. ",
    L"红色警报。Movra 的容量严重不足。请添加或更换磁盘以增加容量，否则性能将受到影响。 ",
    L"위험 경고. Movra의 용량이 심각하게 부족합니다. 디스크를 추가하거나 교체하여 용량을 늘리십시오. 그렇지 않으면 성능이 "
    L"저하됩니다. ",
    L"紅色警報。Movra 的容量嚴重不足。請新增或更換磁碟以增加容量，否則效能將受到影響。 ",
};

// A single sentence without a trailing space, unlike the general no-redundancy row further down.
AlertTextRow kStatusString_NoRedundancy_DualDiskUpgrade = {
    L"Movra is converting to dual disk redundancy.",
    L"Movra はデュアルディスク冗長性に変換中です。",
    L"Movra wird auf doppelte Festplattenredundanz umgestellt.",
    L"Movra est en cours de conversion vers la redondance à double disque.",
    L"Movra 正在转换为双磁盘冗余。",
    L"Movra가 이중 디스크 중복성으로 전환하고 있습니다.",
    L"Movra 正在轉換為雙磁碟備援。",
};

// @1 stands first in all seven texts here, and it is still found by searching, just as in rows
// where its place changes.
AlertTextRow kUIString_ConvertToSDR = {
    L"@1 converted from dual disk redundancy to single disk redundancy.",
    L"@1 はデュアルディスク冗長性からシングルディスク冗長性に変換されました。",
    L"@1 wurde von doppelter auf einfache Festplattenredundanz umgestellt.",
    L"@1 est passé de la redondance à double disque à la redondance à disque unique.",
    L"@1 已从双磁盘冗余转换为单磁盘冗余。",
    L"@1이(가) 이중 디스크 중복성에서 단일 디스크 중복성으로 전환되었습니다.",
    L"@1 已從雙磁碟備援轉換為單磁碟備援。",
};

AlertTextRow kUIString_RelayoutCompleted = {
    L"@1 has completed rebuilding your data.",
    L"@1 のデータの再構築が完了しました。",
    L"@1 hat die Wiederherstellung Ihrer Daten abgeschlossen.",
    L"@1 a terminé la reconstruction de vos données.",
    L"@1 已完成数据重建。",
    L"@1에서 데이터 재구축을 완료했습니다.",
    L"@1 已完成資料重建。",
};

// Here @1 changes place. It comes last only in the English and French texts and sits inside the
// sentence in the others, so the fill helpers' search for it is needed.
AlertTextRow kUIString_3SSDRequired = {
    L"3 SSD drives and 3 HDD drives are required to enable Transactional Tier in DDR mode, this feature is disabled "
    L"for @1.",
    L"DDR モードでトランザクション層を有効にするには、SSD ドライブ 3 台と HDD ドライブ 3 台が必要です。@1 ではこの機能"
    L"は無効になっています。",
    L"Um die Transaktionsebene im DDR-Modus zu aktivieren, sind 3 SSD-Laufwerke und 3 HDD-Laufwerke erforderlich. "
    L"Diese Funktion ist für @1 deaktiviert.",
    L"3 disques SSD et 3 disques HDD sont nécessaires pour activer le niveau transactionnel en mode DDR ; cette "
    L"fonction est désactivée pour @1.",
    L"在 DDR 模式下启用事务层需要 3 个 SSD 驱动器和 3 个 HDD 驱动器，@1 的此功能已禁用。",
    L"DDR 모드에서 트랜잭션 계층을 사용하려면 SSD 드라이브 3개와 HDD 드라이브 3개가 필요합니다. @1에서는 이 기능이 "
    L"비활성화되었습니다.",
    L"在 DDR 模式下啟用交易層需要 3 個 SSD 磁碟機和 3 個 HDD 磁碟機，@1 的此功能已停用。",
};

// This row and the next describe degraded redundancy, one with an extra drive that still guards
// against one failure and one without. Neither has a placeholder or a trailing space.
AlertTextRow kAlertString_DP_DWOED = {
    L"Degraded with one extra drive, you are protected against one hard drive failure.",
    L"予備ドライブが 1 台ある縮退状態です。ハードドライブ 1 台の障害に対して保護されています。",
    L"Herabgestuft mit einem zusätzlichen Laufwerk; Sie sind gegen den Ausfall einer Festplatte geschützt.",
    L"Mode dégradé avec un disque supplémentaire : vous êtes protégé contre la défaillance d'un disque dur.",
    L"降级状态，但有一个额外的驱动器，可以防护一个硬盘故障。",
    L"추가 드라이브 1개가 있는 성능 저하 상태이며, 하드 드라이브 1개의 오류에 대해 보호됩니다.",
    L"降級狀態，但有一個額外的磁碟機，可以防護一個硬碟故障。",
};

AlertTextRow kAlertString_DP_DWNED = {
    L"Drive redundancy in critical state with no extra drives due to a failed or removed drive, do not remove any "
    L"drive.",
    L"ドライブの障害または取り外しにより、予備ドライブのないドライブ冗長性が危険な状態です。ドライブを取り外さないでく"
    L"ださい。",
    L"Die Laufwerksredundanz ist aufgrund eines ausgefallenen oder entfernten Laufwerks in einem kritischen Zustand "
    L"ohne zusätzliche Laufwerke. Entfernen Sie keine Laufwerke.",
    L"La redondance des disques est dans un état critique, sans disque supplémentaire, en raison d'un disque "
    L"défaillant ou retiré. Ne retirez aucun disque.",
    L"由于驱动器故障或被移除，驱动器冗余处于严重状态且没有额外的驱动器，请勿移除任何驱动器。",
    L"드라이브 오류 또는 제거로 인해 추가 드라이브가 없는 드라이브 중복성이 심각한 상태입니다. 드라이브를 제거하지 "
    L"마십시오.",
    L"由於磁碟機故障或被移除，磁碟機備援處於嚴重狀態且沒有額外的磁碟機，請勿移除任何磁碟機。",
};

// Ends with a space in every language, like the in-progress and yellow-threshold rows after it.
AlertTextRow kStatusString_NoRedundancy = {
    L"Movra cannot currently protect your data against hard drive failures. ",
    L"Movra は現在、ハードドライブの障害からデータを保護できません。 ",
    L"Movra kann Ihre Daten derzeit nicht vor Festplattenausfällen schützen. ",
    L"Movra ne peut actuellement pas protéger vos données contre les défaillances de disque dur. ",
    L"Movra 当前无法保护您的数据免受硬盘故障影响。 ",
    L"Movra에서 현재 하드 드라이브 오류로부터 데이터를 보호할 수 없습니다. ",
    L"Movra 目前無法保護您的資料免受硬碟故障影響。 ",
};

AlertTextRow kStatusString_RelayoutInProgress = {
    L"Data protection is in progress. You may continue accessing your data, but please do not remove any hard drives "
    L"until the data protection process has completed. ",
    L"データ保護を実行中です。データには引き続きアクセスできますが、データ保護処理が完了するまでハードドライブを取り外"
    L"さないでください。 ",
    L"Der Datenschutz wird gerade hergestellt. Sie können weiterhin auf Ihre Daten zugreifen, entfernen Sie jedoch "
    L"keine Festplatten, bis der Vorgang abgeschlossen ist. ",
    L"La protection des données est en cours. Vous pouvez continuer à accéder à vos données, mais ne retirez aucun "
    L"disque dur avant la fin du processus de protection des données. ",
    L"正在进行数据保护。您可以继续访问数据，但在数据保护过程完成之前请勿移除任何硬盘。 ",
    L"데이터 보호가 진행 중입니다. 데이터에 계속 액세스할 수 있지만 데이터 보호 프로세스가 완료될 때까지 하드 드라이브를 "
    L"제거하지 마십시오. ",
    L"正在進行資料保護。您可以繼續存取資料，但在資料保護程序完成之前請勿移除任何硬碟。 ",
};

AlertTextRow kStatusString_YellowThresholdExceeded = {
    L"Yellow Warning, Movra is running low on free space. ",
    L"イエロー警告。Movra の空き容量が少なくなっています。 ",
    L"Gelbe Warnung: Auf Movra wird der freie Speicherplatz knapp. ",
    L"Avertissement jaune : l'espace libre de Movra devient insuffisant. ",
    L"黄色警告，Movra 的可用空间不足。 ",
    L"주의 경고. Movra의 여유 공간이 부족합니다. ",
    L"黃色警告，Movra 的可用空間不足。 ",
};

// Points at the buffers that Join built above; their static storage outlives every use of the row.
// Only position ties each buffer to its language, so the _ja buffer must stay in the Japanese slot
// and the same holds for every other language.
AlertTextRow kStatusString_IncompatibleDiskPack = {
    kIncompatibleDiskPack_en.text,     kIncompatibleDiskPack_ja.text, kIncompatibleDiskPack_de.text,
    kIncompatibleDiskPack_fr.text,     kIncompatibleDiskPack_zhHans.text, kIncompatibleDiskPack_ko.text,
    kIncompatibleDiskPack_zhHant.text,
};

// Built the same way from the joined mismatched-disk buffers; keep the seven in language order.
AlertTextRow kStatusString_MismatchedDisks = {
    kMismatchedDisks_en.text,     kMismatchedDisks_ja.text, kMismatchedDisks_de.text, kMismatchedDisks_fr.text,
    kMismatchedDisks_zhHans.text, kMismatchedDisks_ko.text, kMismatchedDisks_zhHant.text,
};

AlertTextRow kStatusString_UnknownVersion = {
    L"The set of disks you have inserted are incompatible with the Firmware running on your Movra. There may be an "
    L"update that allows you to use these disks. Please make sure that your Movra is using the latest Firmware. ",
    L"挿入されたディスクセットは、Movra で実行中のファームウェアと互換性がありません。これらのディスクを使用できるよう"
    L"にするアップデートがある可能性があります。Movra で最新のファームウェアを使用していることを確認してください。 ",
    L"Die eingesetzten Festplatten sind mit der Firmware Ihres Movra nicht kompatibel. Möglicherweise gibt es ein "
    L"Update, mit dem Sie diese Festplatten verwenden können. Stellen Sie sicher, dass Ihr Movra die neueste Firmware "
    L"verwendet. ",
    L"Le jeu de disques que vous avez inséré est incompatible avec le firmware de votre Movra. Une mise à jour "
    L"permettant d'utiliser ces disques est peut-être disponible. Vérifiez que votre Movra utilise le firmware le plus "
    L"récent. ",
    L"您插入的磁盘组与 Movra 上运行的固件不兼容。可能有更新可让您使用这些磁盘。请确保您的 Movra 使用的是最新固件。 ",
    L"삽입한 디스크 세트가 Movra에서 실행 중인 펌웨어와 호환되지 않습니다. 이 디스크를 사용할 수 있도록 하는 업데이트가 "
    L"있을 수 있습니다. Movra에서 최신 펌웨어를 사용하고 있는지 확인하십시오. ",
    L"您插入的磁碟組與 Movra 上執行的韌體不相容。可能有更新可讓您使用這些磁碟。請確定您的 Movra 使用的是最新韌體。 ",
};

AlertTextRow kStatusString_TooManyMissingDisks = {
    L"Too many hard drives have been removed. Please re-insert the removed hard drives. ",
    L"取り外されたハードドライブが多すぎます。取り外したハードドライブを挿入し直してください。 ",
    L"Es wurden zu viele Festplatten entfernt. Setzen Sie die entfernten Festplatten wieder ein. ",
    L"Trop de disques durs ont été retirés. Réinsérez les disques durs retirés. ",
    L"移除的硬盘过多。请重新插入已移除的硬盘。 ",
    L"너무 많은 하드 드라이브가 제거되었습니다. 제거한 하드 드라이브를 다시 삽입하십시오. ",
    L"移除的硬碟過多。請重新插入已移除的硬碟。 ",
};

AlertTextRow kStatusString_NoDisks = {
    L"Movra does not detect any hard drives. Please insert a hard drive immediately. ",
    L"Movra がハードドライブを検出できません。すぐにハードドライブを挿入してください。 ",
    L"Movra erkennt keine Festplatten. Setzen Sie sofort eine Festplatte ein. ",
    L"Movra ne détecte aucun disque dur. Insérez immédiatement un disque dur. ",
    L"Movra 未检测到任何硬盘。请立即插入硬盘。 ",
    L"Movra에서 하드 드라이브를 감지하지 못했습니다. 즉시 하드 드라이브를 삽입하십시오. ",
    L"Movra 未偵測到任何硬碟。請立即插入硬碟。 ",
};

// Built from the joined unknown-status buffers, the shortest texts that carry the support address.
AlertTextRow kStatusString_UnknownStatus = {
    kUnknownStatus_en.text,     kUnknownStatus_ja.text, kUnknownStatus_de.text,     kUnknownStatus_fr.text,
    kUnknownStatus_zhHans.text, kUnknownStatus_ko.text, kUnknownStatus_zhHant.text,
};

// The fan and power-supply rows have neither a placeholder nor a trailing space.
AlertTextRow kAlertString_Fan_Failure = {
    L"A fan unit failure has been detected. The cooling of this device is compromised. Replace the fan unit on this "
    L"device immediately.",
    L"ファンユニットの障害が検出されました。このデバイスの冷却が損なわれています。すぐにこのデバイスのファンユニットを"
    L"交換してください。",
    L"Ein Ausfall der Lüftereinheit wurde erkannt. Die Kühlung dieses Geräts ist beeinträchtigt. Ersetzen Sie die "
    L"Lüftereinheit dieses Geräts sofort.",
    L"Une défaillance du module de ventilation a été détectée. Le refroidissement de cet appareil est compromis. "
    L"Remplacez immédiatement le module de ventilation de cet appareil.",
    L"检测到风扇单元故障。此设备的散热功能已受损。请立即更换此设备的风扇单元。",
    L"팬 장치 오류가 감지되었습니다. 이 장치의 냉각 기능이 손상되었습니다. 즉시 이 장치의 팬 장치를 교체하십시오.",
    L"偵測到風扇單元故障。此裝置的散熱功能已受損。請立即更換此裝置的風扇單元。",
};

AlertTextRow kAlertString_Fan_Missing = {
    L"The fan unit is no longer present. The cooling of this device is compromised. Install a fan unit on this device "
    L"immediately.",
    L"ファンユニットが見つかりません。このデバイスの冷却が損なわれています。すぐにこのデバイスにファンユニットを取り付"
    L"けてください。",
    L"Die Lüftereinheit ist nicht mehr vorhanden. Die Kühlung dieses Geräts ist beeinträchtigt. Bauen Sie sofort eine "
    L"Lüftereinheit in dieses Gerät ein.",
    L"Le module de ventilation n'est plus présent. Le refroidissement de cet appareil est compromis. Installez "
    L"immédiatement un module de ventilation sur cet appareil.",
    L"风扇单元已不存在。此设备的散热功能已受损。请立即为此设备安装风扇单元。",
    L"팬 장치가 더 이상 없습니다. 이 장치의 냉각 기능이 손상되었습니다. 즉시 이 장치에 팬 장치를 설치하십시오.",
    L"風扇單元已不存在。此裝置的散熱功能已受損。請立即為此裝置安裝風扇單元。",
};

AlertTextRow kUIString_PTDDisabled = {
    L"The transactional tier has been disabled due to a drive failure/removal. Replace the drive to re-enable the "
    L"transactional tier to increase performance.",
    L"ドライブの障害または取り外しにより、トランザクション層が無効になりました。ドライブを交換してトランザクション層を"
    L"再度有効にし、パフォーマンスを向上させてください。",
    L"Die Transaktionsebene wurde aufgrund eines Laufwerksausfalls oder einer Laufwerksentfernung deaktiviert. "
    L"Ersetzen Sie das Laufwerk, um die Transaktionsebene wieder zu aktivieren und die Leistung zu steigern.",
    L"Le niveau transactionnel a été désactivé suite à la défaillance ou au retrait d'un disque. Remplacez le disque "
    L"pour réactiver le niveau transactionnel et améliorer les performances.",
    L"由于驱动器故障/被移除，事务层已被禁用。请更换驱动器以重新启用事务层，从而提高性能。",
    L"드라이브 오류/제거로 인해 트랜잭션 계층이 비활성화되었습니다. 드라이브를 교체하여 트랜잭션 계층을 다시 활성화하고 "
    L"성능을 높이십시오.",
    L"由於磁碟機故障/被移除，交易層已停用。請更換磁碟機以重新啟用交易層，從而提高效能。",
};

AlertTextRow kAlertString_Fan_Partial_Failure = {
    L"A partial fan unit failure has been detected. Cooling has not been compromised, but it is highly recommended to "
    L"replace the fan unit to prevent cooling problems in the event another failure occurs.",
    L"ファンユニットの部分的な障害が検出されました。冷却は損なわれていませんが、別の障害が発生した場合の冷却の問題を"
    L"防ぐため、ファンユニットを交換することを強くお勧めします。",
    L"Ein teilweiser Ausfall der Lüftereinheit wurde erkannt. Die Kühlung ist nicht beeinträchtigt, es wird jedoch "
    L"dringend empfohlen, die Lüftereinheit zu ersetzen, um Kühlungsprobleme bei einem weiteren Ausfall zu vermeiden.",
    L"Une défaillance partielle du module de ventilation a été détectée. Le refroidissement n'est pas compromis, mais "
    L"il est vivement recommandé de remplacer le module de ventilation afin d'éviter des problèmes de refroidissement "
    L"en cas de nouvelle défaillance.",
    L"检测到风扇单元部分故障。散热功能尚未受损，但强烈建议更换风扇单元，以免再次发生故障时出现散热问题。",
    L"팬 장치의 부분 오류가 감지되었습니다. 냉각 기능은 손상되지 않았지만 다른 오류가 발생할 경우의 냉각 문제를 방지하려면 "
    L"팬 장치를 교체하는 것이 좋습니다.",
    L"偵測到風扇單元部分故障。散熱功能尚未受損，但強烈建議更換風扇單元，以免再次發生故障時出現散熱問題。",
};

AlertTextRow kAlertString_PowerSupply_Missing = {
    L"A power supply is no longer present. It is highly recommended to replace this power supply as soon as possible.",
    L"電源ユニットが見つかりません。できるだけ早くこの電源ユニットを交換することを強くお勧めします。",
    L"Ein Netzteil ist nicht mehr vorhanden. Es wird dringend empfohlen, dieses Netzteil so bald wie möglich zu "
    L"ersetzen.",
    L"Une alimentation n'est plus présente. Il est vivement recommandé de remplacer cette alimentation dès que "
    L"possible.",
    L"电源已不存在。强烈建议尽快更换此电源。",
    L"전원 공급 장치가 더 이상 없습니다. 가능한 한 빨리 이 전원 공급 장치를 교체하는 것이 좋습니다.",
    L"電源供應器已不存在。強烈建議儘快更換此電源供應器。",
};

// This row and the next give no count or bay; the English "drive(s)" covers one or several drives.
AlertTextRow kHelpString_DriveRemoved = {
    L"Movra detected drive(s) removed.",
    L"Movra がドライブの取り外しを検出しました。",
    L"Movra hat entfernte Laufwerke erkannt.",
    L"Movra a détecté le retrait de disques.",
    L"Movra 检测到驱动器已被移除。",
    L"Movra에서 드라이브 제거를 감지했습니다.",
    L"Movra 偵測到磁碟機已被移除。",
};

AlertTextRow kHelpString_DriveAdded = {
    L"Movra detected new drive(s) added.",
    L"Movra が新しいドライブの追加を検出しました。",
    L"Movra hat neu hinzugefügte Laufwerke erkannt.",
    L"Movra a détecté l'ajout de nouveaux disques.",
    L"Movra 检测到已添加新驱动器。",
    L"Movra에서 새 드라이브 추가를 감지했습니다.",
    L"Movra 偵測到已新增磁碟機。",
};

// The @1 here stands after "target", so it is filled with a target's name rather than the device
// name.
AlertTextRow kAlertString_TargetLoginFailed = {
    L"Failed to log into target @1.",
    L"ターゲット @1 にログインできませんでした。",
    L"Die Anmeldung am Target @1 ist fehlgeschlagen.",
    L"Échec de la connexion à la cible @1.",
    L"无法登录到目标 @1。",
    L"대상 @1에 로그인하지 못했습니다.",
    L"無法登入目標 @1。",
};

// The host-block rows keep the English wording in most languages. The "from" line is identical in
// all seven, and only the Korean texts of the host name and address rows are translated. Each line
// ends in CR LF, matching the line ends of the mail body.
AlertTextRow kUIString_MessageFrom = {
    L"Message sent from:\r\n", L"Message sent from:\r\n", L"Message sent from:\r\n", L"Message sent from:\r\n",
    L"Message sent from:\r\n", L"Message sent from:\r\n", L"Message sent from:\r\n",
};

// Every language keeps a space between @1 and the CR LF.
AlertTextRow kUIString_HostName = {
    L"Host Name: @1 \r\n",  L"Host Name: @1 \r\n", L"Host Name: @1 \r\n", L"Host Name: @1 \r\n",
    L"Host Name: @1 \r\n",  L"호스트 이름: @1 \r\n", L"Host Name: @1 \r\n",
};

// @1 takes the whole address text, which the English label allows to hold more than one address.
AlertTextRow kUIString_HostIp = {
    L"Host IP Address(es): @1\r\n", L"Host IP Address(es): @1\r\n", L"Host IP Address(es): @1\r\n",
    L"Host IP Address(es): @1\r\n", L"Host IP Address(es): @1\r\n", L"호스트 IP 주소: @1\r\n",
    L"Host IP Address(es): @1\r\n",
};

// Heading word of a drive block; the next row gives the heading for the accelerator card.
AlertTextRow kUIString_Drive = {
    L"Drive", L"ドライブ", L"Laufwerk", L"Disque", L"驱动器", L"드라이브", L"磁碟機",
};

AlertTextRow kUIString_AcceleratorCard = {
    L"Accelerator Card", L"アクセラレータカード", L"Accelerator Card", L"Carte d'accélération",
    L"加速卡",           L"가속 카드",            L"加速卡",
};

// The label rows end with their own separator so the value can follow directly. Most languages use
// ": ", French uses " : ", and the Chinese texts a full-width colon with no space after it.
AlertTextRow kUIString_VenderId = {
    L"Vender ID: ", L"ベンダー ID: ", L"Hersteller-ID: ", L"ID du fournisseur : ",
    L"供应商 ID：", L"공급업체 ID: ", L"廠商 ID：",
};

AlertTextRow kUIString_ProductId = {
    L"Product ID: ", L"製品 ID: ", L"Produkt-ID: ", L"ID du produit : ", L"产品 ID：", L"제품 ID: ", L"產品 ID：",
};

AlertTextRow kUIString_Serial = {
    L"Serial: ", L"シリアル番号: ", L"Seriennummer: ", L"Numéro de série : ", L"序列号：", L"일련 번호: ", L"序號：",
};

// A short phrase, distinct from the full red-alert sentence of the bad-disk status row.
AlertTextRow kUIString_BadDisk = {
    L"Drive failure", L"ドライブ障害", L"Laufwerksausfall", L"Défaillance du disque",
    L"驱动器故障",    L"드라이브 오류", L"磁碟機故障",
};

AlertTextRow kUIString_Health = {
    L"Health: ", L"状態: ", L"Zustand: ", L"État : ", L"运行状况：", L"상태: ", L"健康狀態：",
};

AlertTextRow kUIString_Capacity = {
    L"Capacity: ", L"容量: ", L"Kapazität: ", L"Capacité : ", L"容量：", L"용량: ", L"容量：",
};

AlertTextRow kUIString_DriveType = {
    L"Drive Type: ", L"ドライブの種類: ", L"Laufwerkstyp: ", L"Type de disque : ",
    L"驱动器类型：", L"드라이브 유형: ",  L"磁碟機類型：",
};

AlertTextRow kUIString_DriveInterface = {
    L"Drive Interface: ", L"ドライブインターフェイス: ", L"Laufwerksschnittstelle: ", L"Interface du disque : ",
    L"驱动器接口：",      L"드라이브 인터페이스: ",      L"磁碟機介面：",
};

// The kind and interface words read the same in all seven languages; GetDriveType and
// GetDriveInterface choose among them from a single disk type value.
AlertTextRow kUIString_DriveType_HDD = {
    L"HDD", L"HDD", L"HDD", L"HDD", L"HDD", L"HDD", L"HDD",
};

AlertTextRow kUIString_DriveType_SSD = {
    L"SSD", L"SSD", L"SSD", L"SSD", L"SSD", L"SSD", L"SSD",
};

// The only translated word among the drive kind and interface rows.
AlertTextRow kUIString_Unknown = {
    L"Unknown", L"不明", L"Unbekannt", L"Inconnu", L"未知", L"알 수 없음", L"未知",
};

// Like the two kind rows above, the interface names read the same in every language.
AlertTextRow kUIString_DriveInterface_SATA = {
    L"SATA", L"SATA", L"SATA", L"SATA", L"SATA", L"SATA", L"SATA",
};

AlertTextRow kUIString_DriveInterface_SAS = {
    L"SAS", L"SAS", L"SAS", L"SAS", L"SAS", L"SAS", L"SAS",
};

// The four health words fill the value after the "Health: " label; GetDiskState chooses among them
// from the drive's state value.
AlertTextRow kUIString_DiskHealth_Good = {
    L"Good", L"良好", L"Gut", L"Bon", L"良好", L"양호", L"良好",
};

AlertTextRow kUIString_DiskHealth_Healed = {
    L"Healed", L"修復済み", L"Repariert", L"Réparé", L"已修复", L"복구됨", L"已修復",
};

AlertTextRow kUIString_DiskHealth_Warning = {
    L"Warning", L"警告", L"Warnung", L"Avertissement", L"警告", L"경고", L"警告",
};

AlertTextRow kUIString_DiskHealth_Failed = {
    L"Failed", L"障害", L"Ausgefallen", L"Défaillant", L"故障", L"오류", L"故障",
};
