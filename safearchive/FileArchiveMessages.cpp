/*
 * Maps each FileArchiveText value to a table of translated messages and turns that table into the
 * text shown to a user. The tables for texts only this service raises are defined here as
 * constexpr arrays of number–text entries. The texts for ArchiveMissing, UnsupportedMethod and
 * NoSuchEntry are taken from the Io::EncrArFs::Msg tables instead. TableOf picks the table, and
 * the one-argument GetText hands it to Nls::Text. The two-argument GetText then puts a caller's
 * string, such as a path, in place of the first "%s".
 */
#include "safearchive/FileArchiveMessages.h"

#include "durev/Nls.h"
#include "encrarfs/Errors.h"

namespace SafeArchive {

namespace {

// One message table per text, in the 22 languages of the system.
constexpr Nls::MessageEntry kClosed[] = {
    {1028, u"無法執行作業，因為檔案封存已關閉。"},
    {1029, u"Operaci nelze provést, protože archiv souborů je zavřený."},
    {1030, u"Handlingen kan ikke udføres, fordi filarkivet er lukket."},
    {1031, u"Der Vorgang kann nicht ausgeführt werden, weil das Dateiarchiv geschlossen ist."},
    {1032, u"Η λειτουργία δεν μπορεί να εκτελεστεί επειδή η αρχειοθήκη είναι κλειστή."},
    {1033, u"Operation cannot be done because the file archive is closed."},
    {1035, u"Toimintoa ei voi suorittaa, koska tiedostoarkisto on suljettu."},
    {1036, u"L'opération ne peut pas être effectuée car l'archive de fichiers est fermée."},
    {1038, u"A művelet nem hajtható végre, mert a fájlarchívum be van zárva."},
    {1040, u"Impossibile eseguire l'operazione perché l'archivio di file è chiuso."},
    {1041, u"ファイル アーカイブが閉じているため、操作を実行できません。"},
    {1042, u"파일 아카이브가 닫혀 있으므로 작업을 수행할 수 없습니다."},
    {1043, u"De bewerking kan niet worden uitgevoerd omdat het bestandsarchief gesloten is."},
    {1044, u"Operasjonen kan ikke utføres fordi filarkivet er lukket."},
    {1045, u"Nie można wykonać operacji, ponieważ archiwum plików jest zamknięte."},
    {1046, u"Não é possível executar a operação porque o contêiner de arquivos está fechado."},
    {1049, u"Операция не может быть выполнена, так как файловый архив закрыт."},
    {1053, u"Åtgärden kan inte utföras eftersom filarkivet är stängt."},
    {1055, u"Dosya arşivi kapalı olduğu için işlem gerçekleştirilemiyor."},
    {2052, u"无法执行操作，因为文件存档已关闭。"},
    {2070, u"Não é possível executar a operação porque o contentor de ficheiros está fechado."},
    {3082, u"No se puede realizar la operación porque el contenedor de archivos está cerrado."},
};

// The NotOpened text. It names a failure to open the archive file, and it blames the denial of
// read/write access. Its wording assumes that both kinds of access were asked for.
constexpr Nls::MessageEntry kNotOpened[] = {
    {1028, u"未開啟封存檔案。對檔案的讀取/寫入存取遭到拒絕。"},
    {1029, u"Soubor archivu nebyl otevřen. Přístup k souboru pro čtení/zápis byl odepřen."},
    {1030, u"Arkivfilen blev ikke åbnet. Læse-/skriveadgang til filen blev nægtet."},
    {1031, u"Die Archivdatei wurde nicht geöffnet. Der Lese-/Schreibzugriff auf die Datei wurde "
           u"verweigert."},
    {1032, u"Το αρχείο της αρχειοθήκης δεν άνοιξε. Η πρόσβαση ανάγνωσης/εγγραφής στο αρχείο "
           u"απορρίφθηκε."},
    {1033, u"Archive file was not opened. Read/write access to file was denied."},
    {1035, u"Arkistotiedostoa ei avattu. Luku- ja kirjoitusoikeus tiedostoon evättiin."},
    {1036, u"Le fichier d'archive n'a pas été ouvert. L'accès en lecture/écriture au fichier a "
           u"été refusé."},
    {1038, u"Az archívumfájl nem nyílt meg. A fájlhoz való olvasási/írási hozzáférés megtagadva."},
    {1040, u"Il file di archivio non è stato aperto. L'accesso in lettura/scrittura al file è "
           u"stato negato."},
    {1041, u"アーカイブ ファイルを開けませんでした。ファイルへの読み取り/書き込みアクセスが拒否されました。"},
    {1042, u"아카이브 파일을 열지 못했습니다. 파일에 대한 읽기/쓰기 액세스가 거부되었습니다."},
    {1043, u"Het archiefbestand is niet geopend. Lees-/schrijftoegang tot het bestand is "
           u"geweigerd."},
    {1044, u"Arkivfilen ble ikke åpnet. Lese-/skrivetilgang til filen ble nektet."},
    {1045, u"Plik archiwum nie został otwarty. Odmówiono dostępu do odczytu/zapisu pliku."},
    {1046, u"O arquivo do contêiner não foi aberto. O acesso de leitura/gravação ao arquivo foi "
           u"negado."},
    {1049, u"Файл архива не открыт. Доступ к файлу на чтение и запись запрещён."},
    {1053, u"Arkivfilen öppnades inte. Läs-/skrivåtkomst till filen nekades."},
    {1055, u"Arşiv dosyası açılmadı. Dosyaya okuma/yazma erişimi reddedildi."},
    {2052, u"未打开存档文件。对文件的读/写访问被拒绝。"},
    {2070, u"O ficheiro do contentor não foi aberto. O acesso de leitura/escrita ao ficheiro foi "
           u"negado."},
    {3082, u"No se abrió el archivo del contenedor. Se denegó el acceso de lectura/escritura al "
           u"archivo."},
};

// The SourceDenied text. It speaks of access to the source file being denied. It takes no
// argument, so it names no path.
constexpr Nls::MessageEntry kSourceDenied[] = {
    {1028, u"拒絕存取來源檔案。"},
    {1029, u"Přístup ke zdrojovému souboru byl odepřen."},
    {1030, u"Adgang til kildefilen blev nægtet."},
    {1031, u"Der Zugriff auf die Quelldatei wurde verweigert."},
    {1032, u"Δεν επιτρέπεται η πρόσβαση στο αρχείο προέλευσης."},
    {1033, u"Access denied to source file."},
    {1035, u"Pääsy lähdetiedostoon evättiin."},
    {1036, u"Accès refusé au fichier source."},
    {1038, u"A forrásfájlhoz való hozzáférés megtagadva."},
    {1040, u"Accesso negato al file di origine."},
    {1041, u"ソース ファイルへのアクセスが拒否されました。"},
    {1042, u"원본 파일에 대한 액세스가 거부되었습니다."},
    {1043, u"Toegang tot het bronbestand geweigerd."},
    {1044, u"Tilgang til kildefilen ble nektet."},
    {1045, u"Odmowa dostępu do pliku źródłowego."},
    {1046, u"Acesso negado ao arquivo de origem."},
    {1049, u"Доступ к исходному файлу запрещён."},
    {1053, u"Åtkomst till källfilen nekades."},
    {1055, u"Kaynak dosyaya erişim reddedildi."},
    {2052, u"拒绝访问源文件。"},
    {2070, u"Acesso negado ao ficheiro de origem."},
    {3082, u"Acceso denegado al archivo de origen."},
};

// The TargetDenied text. It says the target file cannot be opened for writing. It takes no
// argument, so the target's name does not appear in it.
constexpr Nls::MessageEntry kTargetDenied[] = {
    {1028, u"無法開啟目標檔案以進行寫入。"},
    {1029, u"Cílový soubor nelze otevřít pro zápis."},
    {1030, u"Destinationsfilen kan ikke åbnes til skrivning."},
    {1031, u"Die Zieldatei kann nicht zum Schreiben geöffnet werden."},
    {1032, u"Δεν είναι δυνατό το άνοιγμα του αρχείου προορισμού για εγγραφή."},
    {1033, u"Target file cannot be opened for write."},
    {1035, u"Kohdetiedostoa ei voi avata kirjoittamista varten."},
    {1036, u"Le fichier cible ne peut pas être ouvert en écriture."},
    {1038, u"A célfájl nem nyitható meg írásra."},
    {1040, u"Impossibile aprire il file di destinazione in scrittura."},
    {1041, u"ターゲット ファイルを書き込み用に開けません。"},
    {1042, u"대상 파일을 쓰기용으로 열 수 없습니다."},
    {1043, u"Het doelbestand kan niet worden geopend om te schrijven."},
    {1044, u"Målfilen kan ikke åpnes for skriving."},
    {1045, u"Nie można otworzyć pliku docelowego do zapisu."},
    {1046, u"Não é possível abrir o arquivo de destino para gravação."},
    {1049, u"Не удаётся открыть целевой файл для записи."},
    {1053, u"Målfilen kan inte öppnas för skrivning."},
    {1055, u"Hedef dosya yazmak için açılamıyor."},
    {2052, u"无法打开目标文件进行写入。"},
    {2070, u"Não é possível abrir o ficheiro de destino para escrita."},
    {3082, u"No se puede abrir el archivo de destino para escritura."},
};

// The StreamsOpen text. It refuses to close the archive because files are still open in it. Like
// the texts above, it has no "%s" to fill.
constexpr Nls::MessageEntry kStreamsOpen[] = {
    {1028, u"無法關閉檔案封存，因為某些檔案仍在開啟中。"},
    {1029, u"Archiv souborů nelze zavřít, protože některé soubory jsou stále otevřené."},
    {1030, u"Filarkivet kan ikke lukkes, fordi nogle filer stadig er åbne."},
    {1031, u"Das Dateiarchiv kann nicht geschlossen werden, weil noch Dateien geöffnet sind."},
    {1032, u"Η αρχειοθήκη δεν μπορεί να κλείσει επειδή ορισμένα αρχεία είναι ακόμη ανοιχτά."},
    {1033, u"File archive cannot be closed because some files are still opened."},
    {1035, u"Tiedostoarkistoa ei voi sulkea, koska joitakin tiedostoja on yhä auki."},
    {1036, u"L'archive de fichiers ne peut pas être fermée car certains fichiers sont encore "
           u"ouverts."},
    {1038, u"A fájlarchívum nem zárható be, mert néhány fájl még meg van nyitva."},
    {1040, u"Impossibile chiudere l'archivio di file perché alcuni file sono ancora aperti."},
    {1041, u"一部のファイルがまだ開いているため、ファイル アーカイブを閉じることができません。"},
    {1042, u"일부 파일이 아직 열려 있으므로 파일 아카이브를 닫을 수 없습니다."},
    {1043, u"Het bestandsarchief kan niet worden gesloten omdat er nog bestanden geopend zijn."},
    {1044, u"Filarkivet kan ikke lukkes fordi noen filer fortsatt er åpne."},
    {1045, u"Nie można zamknąć archiwum plików, ponieważ niektóre pliki są nadal otwarte."},
    {1046, u"Não é possível fechar o contêiner de arquivos porque alguns arquivos ainda estão "
           u"abertos."},
    {1049, u"Файловый архив не может быть закрыт, так как некоторые файлы всё ещё открыты."},
    {1053, u"Filarkivet kan inte stängas eftersom vissa filer fortfarande är öppna."},
    {1055, u"Bazı dosyalar hâlâ açık olduğu için dosya arşivi kapatılamıyor."},
    {2052, u"无法关闭文件存档，因为某些文件仍处于打开状态。"},
    {2070, u"Não é possível fechar o contentor de ficheiros porque ainda existem ficheiros "
           u"abertos."},
    {3082, u"No se puede cerrar el contenedor de archivos porque todavía hay archivos abiertos."},
};

// A device, a pipe or a socket given as a source: nothing would end its reading.
constexpr Nls::MessageEntry kNotRegular[] = {
    {1028, u"%s 不是一般檔案或資料夾，因此不會讀取。"},
    {1029, u"%s není běžný soubor ani složka a nebude načten."},
    {1030, u"%s er hverken en almindelig fil eller en mappe og læses ikke."},
    {1031, u"%s ist weder eine normale Datei noch ein Ordner und wird nicht gelesen."},
    {1032, u"Το %s δεν είναι κανονικό αρχείο ή φάκελος και δεν διαβάζεται."},
    {1033, u"%s is not a regular file or folder and is not read."},
    {1035, u"%s ei ole tavallinen tiedosto tai kansio, eikä sitä lueta."},
    {1036, u"%s n'est ni un fichier ordinaire ni un dossier et n'est pas lu."},
    {1038, u"%s nem normál fájl vagy mappa, ezért nem lesz beolvasva."},
    {1040, u"%s non è un file normale né una cartella e non viene letto."},
    {1041, u"%s は通常のファイルでもフォルダーでもないため、読み取られません。"},
    {1042, u"%s은(는) 일반 파일이나 폴더가 아니므로 읽지 않습니다."},
    {1043, u"%s is geen gewoon bestand of map en wordt niet gelezen."},
    {1044, u"%s er verken en vanlig fil eller en mappe og blir ikke lest."},
    {1045, u"%s nie jest zwykłym plikiem ani folderem i nie zostanie odczytany."},
    {1046, u"%s não é um arquivo comum nem uma pasta e não será lido."},
    {1049, u"%s не является обычным файлом или папкой и не будет прочитан."},
    {1053, u"%s är varken en vanlig fil eller en mapp och läses inte."},
    {1055, u"%s normal bir dosya veya klasör değil ve okunmayacak."},
    {2052, u"%s 不是普通文件或文件夹，因此不会读取。"},
    {2070, u"%s não é um ficheiro normal nem uma pasta e não será lido."},
    {3082, u"%s no es un archivo normal ni una carpeta y no se leerá."},
};

// The archive's own file as a source: it would grow as fast as it is read.
constexpr Nls::MessageEntry kIsArchive[] = {
    {1028, u"%s 就是封存檔案本身，無法儲存到其中。"},
    {1029, u"%s je samotný soubor archivu a nelze jej do něj uložit."},
    {1030, u"%s er selve arkivfilen og kan ikke gemmes i den."},
    {1031, u"%s ist die Archivdatei selbst und kann nicht in ihr gespeichert werden."},
    {1032, u"Το %s είναι το ίδιο το αρχείο της αρχειοθήκης και δεν μπορεί να αποθηκευτεί σε "
           u"αυτήν."},
    {1033, u"%s is the archive file itself and cannot be stored in it."},
    {1035, u"%s on itse arkistotiedosto, eikä sitä voi tallentaa siihen."},
    {1036, u"%s est le fichier d'archive lui-même et ne peut pas y être stocké."},
    {1038, u"%s maga az archívumfájl, ezért nem tárolható benne."},
    {1040, u"%s è il file di archivio stesso e non può esservi memorizzato."},
    {1041, u"%s はアーカイブ ファイル自体であるため、その中に格納できません。"},
    {1042, u"%s은(는) 아카이브 파일 자체이므로 그 안에 저장할 수 없습니다."},
    {1043, u"%s is het archiefbestand zelf en kan er niet in worden opgeslagen."},
    {1044, u"%s er selve arkivfilen og kan ikke lagres i den."},
    {1045, u"%s jest samym plikiem archiwum i nie można go w nim zapisać."},
    {1046, u"%s é o próprio arquivo do contêiner e não pode ser armazenado nele."},
    {1049, u"%s — это сам файл архива, и его нельзя сохранить в нём."},
    {1053, u"%s är själva arkivfilen och kan inte lagras i den."},
    {1055, u"%s arşiv dosyasının kendisidir ve içine kaydedilemez."},
    {2052, u"%s 就是存档文件本身，无法存储到其中。"},
    {2070, u"%s é o próprio ficheiro do contentor e não pode ser guardado nele."},
    {3082, u"%s es el propio archivo del contenedor y no se puede guardar en él."},
};

// A symbolic link where a file or folder is written.
constexpr Nls::MessageEntry kLinkNotFollowed[] = {
    {1028, u"%s 是符號連結，不會追蹤。"},
    {1029, u"%s je symbolický odkaz a nebude následován."},
    {1030, u"%s er et symbolsk link og følges ikke."},
    {1031, u"%s ist eine symbolische Verknüpfung und wird nicht verfolgt."},
    {1032, u"Το %s είναι συμβολικός σύνδεσμος και δεν ακολουθείται."},
    {1033, u"%s is a symbolic link and is not followed."},
    {1035, u"%s on symbolinen linkki, eikä sitä seurata."},
    {1036, u"%s est un lien symbolique et n'est pas suivi."},
    {1038, u"%s szimbolikus hivatkozás, ezért nem követjük."},
    {1040, u"%s è un collegamento simbolico e non viene seguito."},
    {1041, u"%s はシンボリック リンクのため、たどりません。"},
    {1042, u"%s은(는) 심볼릭 링크이므로 따라가지 않습니다."},
    {1043, u"%s is een symbolische koppeling en wordt niet gevolgd."},
    {1044, u"%s er en symbolsk lenke og blir ikke fulgt."},
    {1045, u"%s jest dowiązaniem symbolicznym i nie jest śledzony."},
    {1046, u"%s é um link simbólico e não é seguido."},
    {1049, u"%s является символической ссылкой, по ней не выполняется переход."},
    {1053, u"%s är en symbolisk länk och följs inte."},
    {1055, u"%s sembolik bir bağlantıdır ve izlenmez."},
    {2052, u"%s 是符号链接，不会跟随。"},
    {2070, u"%s é uma ligação simbólica e não é seguida."},
    {3082, u"%s es un vínculo simbólico y no se sigue."},
};

// Texts the archive file system raises as well come from its own tables (read
// at call time, so no static initialization order is involved).
Nls::MessageTable TableOf(FileArchiveText id) {
  namespace Msg = Io::EncrArFs::Msg;
  // The switch has one case for each listed enumerator and no default. A compiler can therefore
  // warn when a new FileArchiveText value is left without a case here.
  switch (id) {
    case FileArchiveText::Closed: return kClosed;
    // The three texts taken from Io::EncrArFs::Msg read the same whether this service or the
    // archive file system raises them. Note that NoSuchEntry maps to the table named EntryMissing.
    case FileArchiveText::ArchiveMissing: return Msg::ArchiveMissing;
    case FileArchiveText::NotOpened: return kNotOpened;
    case FileArchiveText::UnsupportedMethod: return Msg::UnsupportedMethod;
    case FileArchiveText::NoSuchEntry: return Msg::EntryMissing;
    case FileArchiveText::SourceDenied: return kSourceDenied;
    case FileArchiveText::TargetDenied: return kTargetDenied;
    case FileArchiveText::StreamsOpen: return kStreamsOpen;
    // NotRegular, IsArchive and LinkNotFollowed are the tables that hold "%s". These three are
    // meant for the two-argument GetText, which fills the placeholder with a path.
    case FileArchiveText::NotRegular: return kNotRegular;
    case FileArchiveText::IsArchive: return kIsArchive;
    case FileArchiveText::LinkNotFollowed: return kLinkNotFollowed;
  }
  // This line is reached only by a value outside the listed enumerators, for example one cast from
  // an integer. Such a value gets the Closed text, so TableOf always returns some table and never
  // an empty one.
  return kClosed;
}

}  // namespace

// Returns the text from the table without any substitution. For a table that holds "%s", the
// placeholder therefore stays in the result as the literal two characters.
BaseString GetText(FileArchiveText id) { return Nls::Text(TableOf(id)); }

// Gets the plain text first, then fills in arg. Only the first "%s" is replaced. A text without
// "%s", such as the TargetDenied one, comes back unchanged, and arg is dropped.
BaseString GetText(FileArchiveText id, const BaseString& arg) {
  // The text is copied out as a std::u16string, so it can be edited in place before it is
  // returned.
  std::u16string text = GetText(id).str();
  // The path goes in as it stands: a '%' in it is not a directive.
  if (const size_t at = text.find(u"%s"); at != std::u16string::npos) {
    // The 2 is the length of "%s". Worked example: the text "%s is a symbolic link and is not
    // followed." with arg "/tmp/out" becomes "/tmp/out is a symbolic link and is not followed."
    // The search is not run again after the replacement. So a "%s" or "%d" that arrives inside arg
    // is left as it is and is never read as a directive.
    text.replace(at, 2, arg.str());
  }
  // The std::u16string is turned into the returned BaseString. This relies on BaseString being
  // constructible from a std::u16string, as LastComponent also does with
  // BaseString(s.substr(...)).
  return text;
}

}  // namespace SafeArchive
