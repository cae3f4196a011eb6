// The user-facing messages of the archive file system, in the 22 languages of
// the system.
#include "durev/Nls.h"
#include "encrarfs/Errors.h"

namespace Io::EncrArFs {
namespace {

// Each array pairs a numeric language key with one u-prefixed (char16_t, UTF-16) message. All
// sixteen arrays list the same 22 keys in the same ascending order, from 1028 to 3082, with the
// English text under key 1033. A new language therefore needs an entry in every array, placed at
// the same position, or some messages will lack it. This text says the archive is damaged or is a
// different kind of file, so it covers both a broken archive and a foreign file.
constexpr Nls::MessageEntry kCorrupted[] = {
    {1028, u"封存已損毀，或是其他類型的檔案。"},
    {1029, u"Archiv je poškozený nebo jde o soubor jiného typu."},
    {1030, u"Arkivet er beskadiget eller er en anden filtype."},
    {1031, u"Das Archiv ist beschädigt oder hat einen anderen Dateityp."},
    {1032, u"Η αρχειοθήκη είναι κατεστραμμένη ή είναι "
           u"αρχείο διαφορετικού τύπου."},
    {1033, u"The archive is corrupted or is a different file type."},
    {1035, u"Arkisto on vioittunut tai se on eri tiedostotyyppiä."},
    {1036, u"L'archive est endommagée ou est d'un autre type de fichier."},
    {1038, u"Az archívum sérült, vagy más típusú fájl."},
    {1040, u"L'archivio è danneggiato o è un file di tipo diverso."},
    {1041, u"アーカイブが壊れているか、別の種類のファイルです。"},
    {1042, u"아카이브가 손상되었거나 다른 형식의 파일입니다."},
    {1043, u"Het archief is beschadigd of is een ander bestandstype."},
    {1044, u"Arkivet er skadet eller er en annen filtype."},
    {1045, u"Archiwum jest uszkodzone lub jest plikiem innego typu."},
    {1046, u"O contêiner está corrompido ou é um arquivo de outro tipo."},
    {1049, u"Архив повреждён или является файлом "
           u"другого типа."},
    {1053, u"Arkivet är skadat eller är en annan filtyp."},
    {1055, u"Arşiv bozuk veya farklı türde bir dosya."},
    {2052, u"存档已损坏，或者是其他类型的文件。"},
    {2070, u"O contentor está danificado ou é um ficheiro de outro tipo."},
    {3082, u"El contenedor está dañado o es un archivo de otro tipo."},
};

// Adjacent string literals are joined with nothing in between. The trailing space inside a first
// piece, as in "metodou " or "non ", is what keeps two words apart. Deleting it while rewrapping
// would run the words together. The Greek entry is four pieces that become one string. The text
// says the file uses an encryption method that is not supported, or is not an encrypted archive at
// all. It is separate from the Corrupted text, which says nothing about encryption.
constexpr Nls::MessageEntry kUnsupportedMethod[] = {
    {1028, u"您嘗試開啟的檔案使用不受支援的方法加密，或不是加密的封存。"},
    {1029, u"Soubor, který se pokoušíte otevřít, je zašifrován nepodporovanou metodou "
           u"nebo není šifrovaným archivem."},
    {1030, u"Den fil, du forsøger at åbne, er krypteret med en metode, der ikke "
           u"understøttes, eller er ikke et krypteret arkiv."},
    {1031, u"Die Datei, die Sie öffnen möchten, ist mit einem nicht unterstützten "
           u"Verfahren verschlüsselt oder ist kein verschlüsseltes Archiv."},
    {1032, u"Το αρχείο που προσπαθείτε να ανοίξετε είναι "
           u"κρυπτογραφημένο με μη υποστηριζόμενη "
           u"μέθοδο ή δεν είναι κρυπτογραφημένη "
           u"αρχειοθήκη."},
    {1033, u"The file you are trying to open is encrypted by an unsupported method or is not "
           u"a encrypted archive."},
    {1035, u"Tiedosto, jota yrität avata, on salattu menetelmällä, jota ei tueta, tai se "
           u"ei ole salattu arkisto."},
    {1036, u"Le fichier que vous essayez d'ouvrir est chiffré avec une méthode non prise en "
           u"charge ou n'est pas une archive chiffrée."},
    {1038, u"A megnyitni kívánt fájl nem támogatott módszerrel van titkosítva, vagy nem "
           u"titkosított archívum."},
    {1040, u"Il file che si sta tentando di aprire è crittografato con un metodo non "
           u"supportato oppure non è un archivio crittografato."},
    {1041, u"開こうとしているファイルは、サポートされていない方式で暗号化されているか、暗号化されたアーカイブではありません。"},
    {1042, u"열려는 파일이 지원되지 않는 방법으로 암호화되었거나 "
           u"암호화된 아카이브가 아닙니다."},
    {1043, u"Het bestand dat u probeert te openen is versleuteld met een niet-ondersteunde "
           u"methode of is geen versleuteld archief."},
    {1044, u"Filen du prøver å åpne, er kryptert med en metode som ikke støttes, eller er "
           u"ikke et kryptert arkiv."},
    {1045, u"Plik, który próbujesz otworzyć, jest zaszyfrowany nieobsługiwaną metodą "
           u"lub nie jest zaszyfrowanym archiwum."},
    {1046, u"O arquivo que você está tentando abrir está criptografado com um método não "
           u"suportado ou não é um contêiner criptografado."},
    {1049, u"Файл, который вы пытаетесь открыть, "
           u"зашифрован неподдерживаемым методом или не "
           u"является зашифрованным архивом."},
    {1053, u"Filen du försöker öppna är krypterad med en metod som inte stöds eller är "
           u"inte ett krypterat arkiv."},
    {1055, u"Açmaya çalıştığınız dosya desteklenmeyen bir yöntemle şifrelenmiş "
           u"veya şifreli bir arşiv değil."},
    {2052, u"您尝试打开的文件使用了不受支持的方法加密，或者不是加密存档。"},
    {2070, u"O ficheiro que está a tentar abrir está encriptado com um método não "
           u"suportado ou não é um contentor encriptado."},
    {3082, u"El archivo que intenta abrir está cifrado con un método no admitido o no es un "
           u"contenedor cifrado."},
};

// Every one of the 22 translations holds exactly one %d, the unsupported key length, so the text
// needs one integer argument to format. A translation that dropped the %d, doubled it, or used
// another conversion would no longer match that argument. The 1041 entry joins three pieces: "キー長
// ", "(%d) " and the rest. The number therefore ends up between two spaces. The sentence after the
// number says this strong encryption is not supported in this installation.
constexpr Nls::MessageEntry kUnsupportedKeyLength[] = {
    {1028, u"此檔案的加密演算法使用不受支援的金鑰長度 "
           u"(%d)。此安裝不支援這種強式加密。"},
    {1029, u"Šifrovací algoritmus tohoto souboru používá nepodporovanou délku klíče "
           u"(%d). Toto silné šifrování není v této instalaci podporováno."},
    {1030, u"Krypteringsalgoritmen for denne fil bruger en nøglelængde, der ikke "
           u"understøttes (%d). Denne stærke kryptering understøttes ikke i denne "
           u"installation."},
    {1031, u"Der Verschlüsselungsalgorithmus dieser Datei verwendet eine nicht unterstützte "
           u"Schlüssellänge (%d). Diese starke Verschlüsselung wird in dieser Installation "
           u"nicht unterstützt."},
    {1032, u"Ο αλγόριθμος κρυπτογράφησης αυτού του "
           u"αρχείου χρησιμοποιεί μη υποστηριζόμενο "
           u"μήκος κλειδιού (%d). Αυτή η ισχυρή "
           u"κρυπτογράφηση δεν υποστηρίζεται σε αυτήν "
           u"την εγκατάσταση."},
    {1033, u"The encryption algorithm of this file is using an unsupported key length (%d). "
           u"This strong encryption is not supported in this installation."},
    {1035, u"Tämän tiedoston salausalgoritmi käyttää avaimen pituutta, jota ei tueta "
           u"(%d). Tätä vahvaa salausta ei tueta tässä asennuksessa."},
    {1036, u"L'algorithme de chiffrement de ce fichier utilise une longueur de clé non prise "
           u"en charge (%d). Ce chiffrement fort n'est pas pris en charge par cette "
           u"installation."},
    {1038, u"A fájl titkosítási algoritmusa nem támogatott kulcshosszt használ (%d). Ez "
           u"az erős titkosítás ebben a telepítésben nem támogatott."},
    {1040, u"L'algoritmo di crittografia di questo file usa una lunghezza di chiave non "
           u"supportata (%d). Questa crittografia avanzata non è supportata in questa "
           u"installazione."},
    {1041, u"このファイルの暗号化アルゴリズムは、サポートされていないキー長 "
           u"(%d) "
           u"を使用しています。この強力な暗号化は、このインストールではサポートされていません。"},
    {1042, u"이 파일의 암호화 알고리즘은 지원되지 않는 키 길이(%d)를 "
           u"사용합니다. 이 강력한 암호화는 이 설치에서 지원되지 "
           u"않습니다."},
    {1043, u"Het versleutelingsalgoritme van dit bestand gebruikt een niet-ondersteunde "
           u"sleutellengte (%d). Deze sterke versleuteling wordt in deze installatie niet "
           u"ondersteund."},
    {1044, u"Krypteringsalgoritmen for denne filen bruker en nøkkellengde som ikke støttes "
           u"(%d). Denne sterke krypteringen støttes ikke i denne installasjonen."},
    {1045, u"Algorytm szyfrowania tego pliku używa nieobsługiwanej długości klucza (%d). "
           u"To silne szyfrowanie nie jest obsługiwane w tej instalacji."},
    {1046, u"O algoritmo de criptografia deste arquivo usa um comprimento de chave não "
           u"suportado (%d). Essa criptografia forte não é suportada nesta instalação."},
    {1049, u"Алгоритм шифрования этого файла использует "
           u"неподдерживаемую длину ключа (%d). Такое "
           u"стойкое шифрование не поддерживается в "
           u"этой установке."},
    {1053, u"Krypteringsalgoritmen för den här filen använder en nyckellängd som inte "
           u"stöds (%d). Den här starka krypteringen stöds inte i den här installationen."},
    {1055, u"Bu dosyanın şifreleme algoritması desteklenmeyen bir anahtar uzunluğu (%d) "
           u"kullanıyor. Bu güçlü şifreleme bu kurulumda desteklenmiyor."},
    {2052, u"此文件的加密算法使用了不受支持的密钥长度 "
           u"(%d)。此安装不支持这种强加密。"},
    {2070, u"O algoritmo de encriptação deste ficheiro utiliza um comprimento de chave não "
           u"suportado (%d). Esta encriptação forte não é suportada nesta instalação."},
    {3082, u"El algoritmo de cifrado de este archivo usa una longitud de clave no admitida "
           u"(%d). Este cifrado seguro no se admite en esta instalación."},
};

// The text reports two things at once: the archive file was not opened, and authentication failed.
// The CJK entries end each sentence with a full-width stop instead of a space. The 1041 entry is
// split after "アーカイブ " so that its space survives the join. Keep that space if the line is
// rewrapped.
constexpr Nls::MessageEntry kAuthenticationFailed[] = {
    {1028, u"未開啟封存檔案。驗證失敗。"},
    {1029, u"Soubor archivu nebyl otevřen. Ověření selhalo."},
    {1030, u"Arkivfilen blev ikke åbnet. Godkendelsen mislykkedes."},
    {1031, u"Die Archivdatei wurde nicht geöffnet. Die Authentifizierung ist fehlgeschlagen."},
    {1032, u"Το αρχείο της αρχειοθήκης δεν άνοιξε. Ο "
           u"έλεγχος ταυτότητας απέτυχε."},
    {1033, u"Archive file was not opened. Authentication failed."},
    {1035, u"Arkistotiedostoa ei avattu. Todennus epäonnistui."},
    {1036, u"Le fichier d'archive n'a pas été ouvert. L'authentification a échoué."},
    {1038, u"Az archívumfájl nem nyílt meg. A hitelesítés sikertelen."},
    {1040, u"Il file di archivio non è stato aperto. Autenticazione non riuscita."},
    {1041, u"アーカイブ "
           u"ファイルを開けませんでした。認証に失敗しました。"},
    {1042, u"아카이브 파일을 열지 못했습니다. 인증에 실패했습니다."},
    {1043, u"Het archiefbestand is niet geopend. De verificatie is mislukt."},
    {1044, u"Arkivfilen ble ikke åpnet. Godkjenningen mislyktes."},
    {1045, u"Plik archiwum nie został otwarty. Uwierzytelnianie nie powiodło się."},
    {1046, u"O arquivo do contêiner não foi aberto. Falha na autenticação."},
    {1049, u"Файл архива не открыт. Ошибка проверки "
           u"подлинности."},
    {1053, u"Arkivfilen öppnades inte. Autentiseringen misslyckades."},
    {1055, u"Arşiv dosyası açılmadı. Kimlik doğrulama başarısız oldu."},
    {2052, u"未打开存档文件。身份验证失败。"},
    {2070, u"O ficheiro do contentor não foi aberto. A autenticação falhou."},
    {3082, u"No se abrió el archivo del contenedor. Error de autenticación."},
};

// The text asks the user to close and lock the archive at once and warns that data may be lost.
// The archive's name is written out as a literal in all 22 entries and is not a placeholder. No
// argument is substituted into it, and renaming it means editing each entry by hand. The 1041 and
// 2052 entries each break the line right after that name. Their trailing space is the separator
// from the following text.
constexpr Nls::MessageEntry kFatalIo[] = {
    {1028, u"發生嚴重的輸入/輸出錯誤，應立即關閉並鎖定 arkelle "
           u"封存。部分資料可能已遺失。"},
    {1029, u"Došlo k závažné vstupně-výstupní chybě, archiv arkelle je třeba "
           u"okamžitě zavřít a zamknout. Některá data mohla být ztracena."},
    {1030, u"Der opstod en alvorlig input/output-fejl. arkelle-arkivet bør lukkes og låses "
           u"med det samme. Nogle data kan være gået tabt."},
    {1031, u"Ein schwerwiegender Ein-/Ausgabefehler ist aufgetreten. Das arkelle-Archiv "
           u"sollte sofort geschlossen und gesperrt werden. Möglicherweise sind Daten "
           u"verloren gegangen."},
    {1032, u"Παρουσιάστηκε σοβαρό σφάλμα "
           u"εισόδου/εξόδου. Η αρχειοθήκη arkelle πρέπει να "
           u"κλείσει και να κλειδωθεί αμέσως. Ορισμένα "
           u"δεδομένα ενδέχεται να έχουν χαθεί."},
    {1033, u"Fatal input/output error occured, the arkelle archive should be immediately "
           u"closed and locked. Some data might be lost."},
    {1035, u"Tapahtui vakava syöttö- tai tulostusvirhe. arkelle-arkisto on suljettava ja "
           u"lukittava heti. Osa tiedoista on voinut kadota."},
    {1036, u"Une erreur d'entrée/sortie grave s'est produite. L'archive arkelle doit être "
           u"fermée et verrouillée immédiatement. Des données ont peut-être été "
           u"perdues."},
    {1038, u"Súlyos bemeneti/kimeneti hiba történt, az arkelle archívumot azonnal be kell "
           u"zárni és zárolni kell. Lehet, hogy adatok vesztek el."},
    {1040, u"Si è verificato un errore irreversibile di input/output. L'archivio arkelle "
           u"deve essere chiuso e bloccato immediatamente. Alcuni dati potrebbero essere "
           u"andati persi."},
    {1041, u"重大な入出力エラーが発生しました。arkelle "
           u"アーカイブをすぐに閉じてロックしてください。一部のデータが失われた可能性があります。"},
    {1042, u"심각한 입출력 오류가 발생했습니다. arkelle 아카이브를 즉시 "
           u"닫고 잠가야 합니다. 일부 데이터가 손실되었을 수 "
           u"있습니다."},
    {1043, u"Er is een ernstige invoer-/uitvoerfout opgetreden. Het arkelle-archief moet "
           u"onmiddellijk worden gesloten en vergrendeld. Mogelijk zijn er gegevens verloren "
           u"gegaan."},
    {1044, u"Det oppstod en alvorlig inn-/utdatafeil. arkelle-arkivet bør lukkes og låses "
           u"umiddelbart. Noen data kan ha gått tapt."},
    {1045, u"Wystąpił krytyczny błąd wejścia/wyjścia. Archiwum arkelle należy "
           u"natychmiast zamknąć i zablokować. Część danych mogła zostać utracona."},
    {1046, u"Ocorreu um erro fatal de entrada/saída. O contêiner arkelle deve ser fechado e "
           u"bloqueado imediatamente. Alguns dados podem ter sido perdidos."},
    {1049, u"Произошла критическая ошибка ввода-вывода. "
           u"Архив arkelle следует немедленно закрыть и "
           u"заблокировать. Часть данных могла быть "
           u"потеряна."},
    {1053, u"Ett allvarligt in-/utdatafel inträffade. arkelle-arkivet bör stängas och "
           u"låsas omedelbart. Vissa data kan ha gått förlorade."},
    {1055, u"Önemli bir giriş/çıkış hatası oluştu; arkelle arşivi hemen "
           u"kapatılmalı ve kilitlenmelidir. Bazı veriler kaybolmuş olabilir."},
    {2052, u"发生严重的输入/输出错误，应立即关闭并锁定 arkelle "
           u"存档。部分数据可能已丢失。"},
    {2070, u"Ocorreu um erro fatal de entrada/saída. O contentor arkelle deve ser fechado e "
           u"bloqueado imediatamente. Alguns dados podem ter sido perdidos."},
    {3082, u"Se produjo un error grave de entrada/salida. El contenedor arkelle debe cerrarse "
           u"y bloquearse de inmediato. Es posible que se hayan perdido datos."},
};

// The text says the file was not closed correctly and therefore cannot be read. It tells the user
// that reading is refused and asks for nothing more. Apart from the 1031, 1032 and 1049 entries,
// each entry is a single literal.
constexpr Nls::MessageEntry kNotClosedCorrectly[] = {
    {1028, u"檔案未正確關閉，無法讀取。"},
    {1029, u"Soubor nebyl správně zavřen. Nelze jej přečíst."},
    {1030, u"Filen blev ikke lukket korrekt. Den kan ikke læses."},
    {1031, u"Die Datei wurde nicht ordnungsgemäß geschlossen. Sie kann nicht gelesen "
           u"werden."},
    {1032, u"Το αρχείο δεν έκλεισε σωστά. Δεν είναι "
           u"δυνατή η ανάγνωσή του."},
    {1033, u"File was not closed correctly. It cannot be read."},
    {1035, u"Tiedostoa ei suljettu oikein. Sitä ei voi lukea."},
    {1036, u"Le fichier n'a pas été fermé correctement. Il ne peut pas être lu."},
    {1038, u"A fájl nem lett megfelelően lezárva. Nem olvasható."},
    {1040, u"Il file non è stato chiuso correttamente. Non può essere letto."},
    {1041, u"ファイルが正しく閉じられませんでした。読み取ることができません。"},
    {1042, u"파일이 올바르게 닫히지 않았습니다. 읽을 수 없습니다."},
    {1043, u"Het bestand is niet correct gesloten. Het kan niet worden gelezen."},
    {1044, u"Filen ble ikke lukket riktig. Den kan ikke leses."},
    {1045, u"Plik nie został poprawnie zamknięty. Nie można go odczytać."},
    {1046, u"O arquivo não foi fechado corretamente. Não é possível lê-lo."},
    {1049, u"Файл не был правильно закрыт. Его "
           u"невозможно прочитать."},
    {1053, u"Filen stängdes inte korrekt. Den kan inte läsas."},
    {1055, u"Dosya doğru şekilde kapatılmadı. Okunamıyor."},
    {2052, u"文件未正确关闭，无法读取。"},
    {2070, u"O ficheiro não foi fechado corretamente. Não é possível lê-lo."},
    {3082, u"El archivo no se cerró correctamente. No se puede leer."},
};

// The text covers only the archive file itself being absent. EntryMissing and PathMissing below
// cover names that may be on disk or inside the archive.
constexpr Nls::MessageEntry kArchiveMissing[] = {
    {1028, u"封存檔案不存在。"},
    {1029, u"Soubor archivu neexistuje."},
    {1030, u"Arkivfilen findes ikke."},
    {1031, u"Die Archivdatei existiert nicht."},
    {1032, u"Το αρχείο της αρχειοθήκης δεν υπάρχει."},
    {1033, u"Archive file does not exist."},
    {1035, u"Arkistotiedostoa ei ole olemassa."},
    {1036, u"Le fichier d'archive n'existe pas."},
    {1038, u"Az archívumfájl nem létezik."},
    {1040, u"Il file di archivio non esiste."},
    {1041, u"アーカイブ ファイルが存在しません。"},
    {1042, u"아카이브 파일이 없습니다."},
    {1043, u"Het archiefbestand bestaat niet."},
    {1044, u"Arkivfilen finnes ikke."},
    {1045, u"Plik archiwum nie istnieje."},
    {1046, u"O arquivo do contêiner não existe."},
    {1049, u"Файл архива не существует."},
    {1053, u"Arkivfilen finns inte."},
    {1055, u"Arşiv dosyası mevcut değil."},
    {2052, u"存档文件不存在。"},
    {2070, u"O ficheiro do contentor não existe."},
    {3082, u"El archivo del contenedor no existe."},
};

// The wording says "on disk or in archive". One message therefore serves a missing file on either
// side, and the text does not tell the user which side failed. Paths are reported by PathMissing,
// and a missing parent directory by ParentMissing.
constexpr Nls::MessageEntry kEntryMissing[] = {
    {1028, u"磁碟或封存中的檔案不存在。"},
    {1029, u"Soubor na disku nebo v archivu neexistuje."},
    {1030, u"Filen på disken eller i arkivet findes ikke."},
    {1031, u"Die Datei auf dem Datenträger oder im Archiv existiert nicht."},
    {1032, u"Το αρχείο στον δίσκο ή στην αρχειοθήκη δεν "
           u"υπάρχει."},
    {1033, u"File on disk or in archive does not exist."},
    {1035, u"Levyllä tai arkistossa olevaa tiedostoa ei ole olemassa."},
    {1036, u"Le fichier sur le disque ou dans l'archive n'existe pas."},
    {1038, u"A fájl nem létezik a lemezen vagy az archívumban."},
    {1040, u"Il file su disco o nell'archivio non esiste."},
    {1041, u"ディスク上またはアーカイブ内のファイルが存在しません。"},
    {1042, u"디스크 또는 아카이브에 파일이 없습니다."},
    {1043, u"Het bestand op de schijf of in het archief bestaat niet."},
    {1044, u"Filen på disken eller i arkivet finnes ikke."},
    {1045, u"Plik na dysku lub w archiwum nie istnieje."},
    {1046, u"O arquivo no disco ou no contêiner não existe."},
    {1049, u"Файл на диске или в архиве не существует."},
    {1053, u"Filen på disken eller i arkivet finns inte."},
    {1055, u"Diskteki veya arşivdeki dosya mevcut değil."},
    {2052, u"磁盘或存档中的文件不存在。"},
    {2070, u"O ficheiro no disco ou no contentor não existe."},
    {3082, u"El archivo en el disco o en el contenedor no existe."},
};

// This text matches EntryMissing word for word, except that it speaks of a path instead of a file.
// The disk-or-archive ambiguity is the same.
constexpr Nls::MessageEntry kPathMissing[] = {
    {1028, u"磁碟或封存中的路徑不存在。"},
    {1029, u"Cesta na disku nebo v archivu neexistuje."},
    {1030, u"Stien på disken eller i arkivet findes ikke."},
    {1031, u"Der Pfad auf dem Datenträger oder im Archiv existiert nicht."},
    {1032, u"Η διαδρομή στον δίσκο ή στην αρχειοθήκη δεν "
           u"υπάρχει."},
    {1033, u"Path on disk or in archive does not exist."},
    {1035, u"Levyllä tai arkistossa olevaa polkua ei ole olemassa."},
    {1036, u"Le chemin sur le disque ou dans l'archive n'existe pas."},
    {1038, u"Az elérési út nem létezik a lemezen vagy az archívumban."},
    {1040, u"Il percorso su disco o nell'archivio non esiste."},
    {1041, u"ディスク上またはアーカイブ内のパスが存在しません。"},
    {1042, u"디스크 또는 아카이브에 경로가 없습니다."},
    {1043, u"Het pad op de schijf of in het archief bestaat niet."},
    {1044, u"Banen på disken eller i arkivet finnes ikke."},
    {1045, u"Ścieżka na dysku lub w archiwum nie istnieje."},
    {1046, u"O caminho no disco ou no contêiner não existe."},
    {1049, u"Путь на диске или в архиве не существует."},
    {1053, u"Sökvägen på disken eller i arkivet finns inte."},
    {1055, u"Diskteki veya arşivdeki yol mevcut değil."},
    {2052, u"磁盘或存档中的路径不存在。"},
    {2070, u"O caminho no disco ou no contentor não existe."},
    {3082, u"La ruta en el disco o en el contenedor no existe."},
};

// The text refuses both overwriting and deleting when the file is still open. The two actions
// share one message, so the user is not told which one was attempted.
constexpr Nls::MessageEntry kStillOpen[] = {
    {1028, u"無法覆寫或刪除檔案，因為檔案仍在開啟中。"},
    {1029, u"Soubor nelze přepsat ani odstranit, protože je stále otevřený."},
    {1030, u"Filen kan ikke overskrives eller slettes, fordi den stadig er åben."},
    {1031, u"Die Datei kann nicht überschrieben oder gelöscht werden, weil sie noch "
           u"geöffnet ist."},
    {1032, u"Δεν είναι δυνατή η αντικατάσταση ή η "
           u"διαγραφή του αρχείου επειδή είναι ακόμα "
           u"ανοιχτό."},
    {1033, u"File cannot be overwritten or deleted because it is still opened."},
    {1035, u"Tiedostoa ei voi korvata tai poistaa, koska se on yhä auki."},
    {1036, u"Le fichier ne peut pas être remplacé ni supprimé, car il est encore ouvert."},
    {1038, u"A fájl nem írható felül és nem törölhető, mert még meg van nyitva."},
    {1040, u"Impossibile sovrascrivere o eliminare il file perché è ancora aperto."},
    {1041, u"ファイルはまだ開かれているため、上書きまたは削除できません。"},
    {1042, u"파일이 아직 열려 있으므로 덮어쓰거나 삭제할 수 없습니다."},
    {1043, u"Het bestand kan niet worden overschreven of verwijderd omdat het nog geopend is."},
    {1044, u"Filen kan ikke overskrives eller slettes fordi den fortsatt er åpen."},
    {1045, u"Nie można zastąpić ani usunąć pliku, ponieważ jest nadal otwarty."},
    {1046, u"Não é possível substituir nem excluir o arquivo porque ele ainda está "
           u"aberto."},
    {1049, u"Невозможно перезаписать или удалить файл, "
           u"так как он всё ещё открыт."},
    {1053, u"Filen kan inte skrivas över eller tas bort eftersom den fortfarande är öppen."},
    {1055, u"Dosya hâlâ açık olduğu için üzerine yazılamıyor veya silinemiyor."},
    {2052, u"无法覆盖或删除文件，因为文件仍处于打开状态。"},
    {2070, u"Não é possível substituir nem eliminar o ficheiro porque ainda está aberto."},
    {3082, u"No se puede sobrescribir ni eliminar el archivo porque todavía está abierto."},
};

// Only a missing parent directory is named here. Any other missing path falls to PathMissing, and
// a missing file to EntryMissing.
constexpr Nls::MessageEntry kParentMissing[] = {
    {1028, u"上層目錄不存在。"},
    {1029, u"Nadřazený adresář neexistuje."},
    {1030, u"Den overordnede mappe findes ikke."},
    {1031, u"Das übergeordnete Verzeichnis existiert nicht."},
    {1032, u"Ο γονικός κατάλογος δεν υπάρχει."},
    {1033, u"Parent directory does not exist."},
    {1035, u"Ylätason hakemistoa ei ole olemassa."},
    {1036, u"Le répertoire parent n'existe pas."},
    {1038, u"A szülőkönyvtár nem létezik."},
    {1040, u"La directory padre non esiste."},
    {1041, u"親ディレクトリが存在しません。"},
    {1042, u"상위 디렉터리가 없습니다."},
    {1043, u"De bovenliggende map bestaat niet."},
    {1044, u"Den overordnede mappen finnes ikke."},
    {1045, u"Katalog nadrzędny nie istnieje."},
    {1046, u"O diretório pai não existe."},
    {1049, u"Родительский каталог не существует."},
    {1053, u"Den överordnade katalogen finns inte."},
    {1055, u"Üst dizin mevcut değil."},
    {2052, u"父目录不存在。"},
    {2070, u"O diretório principal não existe."},
    {3082, u"El directorio principal no existe."},
};

// This is the counterpart of EntryMissing: the same disk-or-archive wording, but for a file that
// already exists. The 1032 entry is split after "αρχειοθήκη ", and that trailing space separates
// it from "υπάρχει" once joined.
constexpr Nls::MessageEntry kExists[] = {
    {1028, u"磁碟或封存中的檔案已存在。"},
    {1029, u"Soubor na disku nebo v archivu již existuje."},
    {1030, u"Filen på disken eller i arkivet findes allerede."},
    {1031, u"Die Datei auf dem Datenträger oder im Archiv existiert bereits."},
    {1032, u"Το αρχείο στον δίσκο ή στην αρχειοθήκη "
           u"υπάρχει ήδη."},
    {1033, u"File on disk or in archive exist already."},
    {1035, u"Levyllä tai arkistossa oleva tiedosto on jo olemassa."},
    {1036, u"Le fichier sur le disque ou dans l'archive existe déjà."},
    {1038, u"A fájl már létezik a lemezen vagy az archívumban."},
    {1040, u"Il file su disco o nell'archivio esiste già."},
    {1041, u"ディスク上またはアーカイブ内にファイルが既に存在します。"},
    {1042, u"디스크 또는 아카이브에 파일이 이미 있습니다."},
    {1043, u"Het bestand op de schijf of in het archief bestaat al."},
    {1044, u"Filen på disken eller i arkivet finnes allerede."},
    {1045, u"Plik na dysku lub w archiwum już istnieje."},
    {1046, u"O arquivo no disco ou no contêiner já existe."},
    {1049, u"Файл на диске или в архиве уже существует."},
    {1053, u"Filen på disken eller i arkivet finns redan."},
    {1055, u"Diskteki veya arşivdeki dosya zaten var."},
    {2052, u"磁盘或存档中的文件已存在。"},
    {2070, u"O ficheiro no disco ou no contentor já existe."},
    {3082, u"El archivo en el disco o en el contenedor ya existe."},
};

// The text applies to the target itself being read-only, whether a file or a directory.
// ParentReadOnly below is the message for the directory that contains it.
constexpr Nls::MessageEntry kReadOnly[] = {
    {1028, u"檔案或目錄為唯讀。"},
    {1029, u"Soubor nebo adresář je jen pro čtení."},
    {1030, u"Filen eller mappen er skrivebeskyttet."},
    {1031, u"Die Datei oder das Verzeichnis ist schreibgeschützt."},
    {1032, u"Το αρχείο ή ο κατάλογος είναι μόνο για "
           u"ανάγνωση."},
    {1033, u"File or directory is read only."},
    {1035, u"Tiedosto tai hakemisto on vain luku -tilassa."},
    {1036, u"Le fichier ou le répertoire est en lecture seule."},
    {1038, u"A fájl vagy a könyvtár csak olvasható."},
    {1040, u"Il file o la directory è di sola lettura."},
    {1041, u"ファイルまたはディレクトリは読み取り専用です。"},
    {1042, u"파일 또는 디렉터리가 읽기 전용입니다."},
    {1043, u"Het bestand of de map is alleen-lezen."},
    {1044, u"Filen eller mappen er skrivebeskyttet."},
    {1045, u"Plik lub katalog jest tylko do odczytu."},
    {1046, u"O arquivo ou diretório é somente leitura."},
    {1049, u"Файл или каталог доступен только для "
           u"чтения."},
    {1053, u"Filen eller katalogen är skrivskyddad."},
    {1055, u"Dosya veya dizin salt okunur."},
    {2052, u"文件或目录为只读。"},
    {2070, u"O ficheiro ou diretório é só de leitura."},
    {3082, u"El archivo o directorio es de solo lectura."},
};

// The text names only the parent directory as read-only and says nothing about the target. The
// wording matches ReadOnly apart from the subject. The 1032 and 1049 entries are split after "για
// " and "для ", and that trailing space must stay.
constexpr Nls::MessageEntry kParentReadOnly[] = {
    {1028, u"上層目錄為唯讀。"},
    {1029, u"Nadřazený adresář je jen pro čtení."},
    {1030, u"Den overordnede mappe er skrivebeskyttet."},
    {1031, u"Das übergeordnete Verzeichnis ist schreibgeschützt."},
    {1032, u"Ο γονικός κατάλογος είναι μόνο για "
           u"ανάγνωση."},
    {1033, u"Parent directory is read only."},
    {1035, u"Ylätason hakemisto on vain luku -tilassa."},
    {1036, u"Le répertoire parent est en lecture seule."},
    {1038, u"A szülőkönyvtár csak olvasható."},
    {1040, u"La directory padre è di sola lettura."},
    {1041, u"親ディレクトリは読み取り専用です。"},
    {1042, u"상위 디렉터리가 읽기 전용입니다."},
    {1043, u"De bovenliggende map is alleen-lezen."},
    {1044, u"Den overordnede mappen er skrivebeskyttet."},
    {1045, u"Katalog nadrzędny jest tylko do odczytu."},
    {1046, u"O diretório pai é somente leitura."},
    {1049, u"Родительский каталог доступен только для "
           u"чтения."},
    {1053, u"Den överordnade katalogen är skrivskyddad."},
    {1055, u"Üst dizin salt okunur."},
    {2052, u"父目录为只读。"},
    {2070, u"O diretório principal é só de leitura."},
    {3082, u"El directorio principal es de solo lectura."},
};

// The text is about deleting a directory that still has contents. It does not say how many entries
// remain or name any of them.
constexpr Nls::MessageEntry kNotEmpty[] = {
    {1028, u"您嘗試刪除的目錄不是空的。"},
    {1029, u"Adresář, který se pokoušíte odstranit, není prázdný."},
    {1030, u"Den mappe, du forsøger at slette, er ikke tom."},
    {1031, u"Das Verzeichnis, das Sie löschen möchten, ist nicht leer."},
    {1032, u"Ο κατάλογος που προσπαθείτε να διαγράψετε "
           u"δεν είναι κενός."},
    {1033, u"The directory you are trying to delete is not empty."},
    {1035, u"Hakemisto, jota yrität poistaa, ei ole tyhjä."},
    {1036, u"Le répertoire que vous essayez de supprimer n'est pas vide."},
    {1038, u"A törölni kívánt könyvtár nem üres."},
    {1040, u"La directory che si sta tentando di eliminare non è vuota."},
    {1041, u"削除しようとしているディレクトリは空ではありません。"},
    {1042, u"삭제하려는 디렉터리가 비어 있지 않습니다."},
    {1043, u"De map die u probeert te verwijderen is niet leeg."},
    {1044, u"Mappen du prøver å slette, er ikke tom."},
    {1045, u"Katalog, który próbujesz usunąć, nie jest pusty."},
    {1046, u"O diretório que você está tentando excluir não está vazio."},
    {1049, u"Каталог, который вы пытаетесь удалить, не "
           u"пуст."},
    {1053, u"Katalogen du försöker ta bort är inte tom."},
    {1055, u"Silmeye çalıştığınız dizin boş değil."},
    {2052, u"您尝试删除的目录不为空。"},
    {2070, u"O diretório que está a tentar eliminar não está vazio."},
    {3082, u"El directorio que intenta eliminar no está vacío."},
};

// This text covers moving a folder into one of its own subfolders. It is the only message here
// that speaks of "folder" rather than "directory". The 1032 and 1049 entries are two pieces each
// and join into one sentence.
constexpr Nls::MessageEntry kIntoOwnSubfolder[] = {
    {1028, u"無法將資料夾移到它自己的子資料夾中。"},
    {1029, u"Složku nelze přesunout do její vlastní podsložky."},
    {1030, u"Mappen kan ikke flyttes til sin egen undermappe."},
    {1031, u"Der Ordner kann nicht in seinen eigenen Unterordner verschoben werden."},
    {1032, u"Δεν είναι δυνατή η μετακίνηση του φακέλου "
           u"σε δικό του υποφάκελο."},
    {1033, u"Folder cannot be moved into its own subfolder."},
    {1035, u"Kansiota ei voi siirtää sen omaan alikansioon."},
    {1036, u"Le dossier ne peut pas être déplacé dans son propre sous-dossier."},
    {1038, u"A mappa nem helyezhető át a saját almappájába."},
    {1040, u"Impossibile spostare la cartella in una propria sottocartella."},
    {1041, u"フォルダーをそのフォルダー自身のサブフォルダーに移動することはできません。"},
    {1042, u"폴더를 자체 하위 폴더로 이동할 수 없습니다."},
    {1043, u"De map kan niet naar een eigen submap worden verplaatst."},
    {1044, u"Mappen kan ikke flyttes til sin egen undermappe."},
    {1045, u"Nie można przenieść folderu do jego własnego podfolderu."},
    {1046, u"Não é possível mover a pasta para uma subpasta dela mesma."},
    {1049, u"Невозможно переместить папку в её "
           u"собственную вложенную папку."},
    {1053, u"Mappen kan inte flyttas till sin egen undermapp."},
    {1055, u"Klasör kendi alt klasörüne taşınamaz."},
    {2052, u"无法将文件夹移动到其自身的子文件夹中。"},
    {2070, u"Não é possível mover a pasta para uma subpasta dela própria."},
    {3082, u"No se puede mover la carpeta a una subcarpeta de sí misma."},
};
}  // namespace

namespace Msg {
// Each Msg object wraps the array of the same name. The arrays sit in the unnamed namespace, so no
// other translation unit can name them, and these sixteen objects are how the text leaves this
// file. The arrays have static storage duration, so whatever a table keeps of them remains valid
// for the whole run.
const Nls::MessageTable Corrupted{kCorrupted};
// The wrapped text shares the "different file type" case with Corrupted. It adds an unsupported
// encryption method, which Corrupted does not mention.
const Nls::MessageTable UnsupportedMethod{kUnsupportedMethod};
// This is the only table in this file whose text contains a conversion specifier. It is therefore
// the only one that needs an integer supplied when it is formatted; the other tables need no
// arguments.
const Nls::MessageTable UnsupportedKeyLength{kUnsupportedKeyLength};
// The wrapped text says the archive was not opened because authentication failed. It names no
// cause beyond that.
const Nls::MessageTable AuthenticationFailed{kAuthenticationFailed};
// The wrapped text names the archive with a fixed literal in every language. Nothing about the
// failing operation is substituted into it.
const Nls::MessageTable FatalIo{kFatalIo};
// The wrapped text tells the user the file cannot be read because it was not closed correctly. It
// takes no arguments, so the file is not named.
const Nls::MessageTable NotClosedCorrectly{kNotClosedCorrectly};
// This table alone refers to the archive file itself being absent. It is distinct from
// EntryMissing and PathMissing, which cover names inside or outside the archive.
const Nls::MessageTable ArchiveMissing{kArchiveMissing};
// The wrapped text says "on disk or in archive", so a caller using it for either case gets the
// same sentence.
const Nls::MessageTable EntryMissing{kEntryMissing};
// The text is identical in shape to EntryMissing, with "path" in place of "file". It is the choice
// when a path, not a file, is missing.
const Nls::MessageTable PathMissing{kPathMissing};
// The wrapped text covers both overwrite and delete refusals for a file that is still open.
const Nls::MessageTable StillOpen{kStillOpen};
// The wrapped text names only the parent directory as missing. PathMissing remains for any other
// absent path.
const Nls::MessageTable ParentMissing{kParentMissing};
// The wrapped text is the "already exists" counterpart of EntryMissing. It has the same
// disk-or-archive wording and no arguments.
const Nls::MessageTable Exists{kExists};
// The wrapped text covers the file or directory itself being read-only. ParentReadOnly is the
// separate table for the containing directory.
const Nls::MessageTable ReadOnly{kReadOnly};
// The wrapped text names only the parent directory as read-only. It says nothing about the target
// entry.
const Nls::MessageTable ParentReadOnly{kParentReadOnly};
// The wrapped text speaks of a directory being deleted that is not empty. It reports no count of
// remaining entries.
const Nls::MessageTable NotEmpty{kNotEmpty};
// The last table wraps the refusal to move a folder into its own subfolder. The Msg objects follow
// the arrays in the same order, so a new message means a new array above and a matching object
// here.
const Nls::MessageTable IntoOwnSubfolder{kIntoOwnSubfolder};
}  // namespace Msg

}  // namespace Io::EncrArFs
