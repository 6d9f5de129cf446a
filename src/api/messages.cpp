/*
 * Turns message keys into texts in the user's language, from a table built into the program. A
 * caller picks a language with requestLanguage, which falls back to the process-wide setting held
 * as an index in gAppLanguage. messageText then looks the key up through msgFor and lets
 * formatMessage put the arguments in place of the placeholders. A language code becomes a column
 * number in languageIndex, so the column order of the table and the order of supportedLanguages
 * have to agree. The process-wide setting starts at the first language and changes only through
 * setAppLanguage; loadAppLanguage reads the environment but stores nothing.
 */
#include "api/messages.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "base/strings.h"

namespace quorvel::api {

namespace {

// One row of the catalogue. It holds views and no strings of its own, which is what lets the whole
// table be constexpr; the string literals behind the views live as long as the program. To add a
// message, add its key to messageKeys and a row at the same position in the catalogue, or the
// static_assert below stops the build.
struct entry {
  // Compared by content in msgFor and sameKeys, so two keys with equal characters are the same
  // key. If a key stood in two rows, msgFor would return the text of the first one.
  std::string_view key;
  // languageIndex gives the subscript into this array, so a new language needs a new column here
  // as well as a new code, at the same position in both. Fill every column: C++ leaves a text that
  // the row omits as an empty view and still compiles. Column 0 is English and doubles as the
  // fallback. Placeholders carry no numbers, so each translation must use its %s in the same order
  // as the English text: in kToolsDiskFull the first is what was being updated and the second is
  // what the disk holds.
  std::array<std::string_view, 4> text;  // in the order of supportedLanguages
};

// The catalogue: one row per key, one text per language (UTF-8).
constexpr std::array<entry, messageKeys.size()> kCatalogue{{
    {kEnterURL, {"Enter a URL.", "Podaj adres URL.", "Gib eine URL ein.", "Introduce una URL."}},
    {kInvalidForm,
     {"Invalid form data.", "Nieprawidlowe dane formularza.", "Ungueltige Formulardaten.",
      "Datos del formulario no validos."}},
    {kInvalidCompression,
     {"Invalid compression level.", "Nieprawidlowy poziom kompresji.",
      "Ungueltige Komprimierungsstufe.", "Nivel de compresion no valido."}},
    {kInvalidMP3,
     {"Invalid MP3 quality.", "Nieprawidłowa jakość MP3.", "Ungueltige MP3-Qualitaet.",
      "Calidad MP3 no valida."}},
    {kInvalidMode,
     {"Invalid download mode.", "Nieprawidlowy tryb pobierania.", "Ungueltiger Download-Modus.",
      "Modo de descarga no valido."}},
    {kInvalidCookieProfile,
     {"Invalid cookies profile.", "Nieprawidlowy profil cookies.", "Ungueltiges Cookie-Profil.",
      "Perfil de cookies no valido."}},
    {kInvalidUserAgent,
     {"Invalid User-Agent profile.", "Nieprawidlowy profil User-Agent.",
      "Ungueltiges User-Agent-Profil.", "Perfil de User-Agent no valido."}},
    {kJobNotFound,
     {"Job not found.", "Nie znaleziono zadania.", "Aufgabe nicht gefunden.",
      "No se encontro la tarea."}},
    {kJobCannotCancel,
     {"This job can no longer be cancelled.", "Tego zadania nie mozna juz anulowac.",
      "Diese Aufgabe kann nicht mehr abgebrochen werden.", "Esta tarea ya no se puede cancelar."}},
    {kJobNotRetryable,
     {"Only a failed or cancelled download can be retried.",
      "Ponowic mozna tylko nieudane lub anulowane pobieranie.",
      "Nur ein fehlgeschlagener oder abgebrochener Download kann wiederholt werden.",
      "Solo se puede reintentar una descarga fallida o cancelada."}},
    {kJobStillActive,
     {"A job can be removed only once it has finished.",
      "Zadanie mozna usunac dopiero po jego zakonczeniu.",
      "Eine Aufgabe kann erst entfernt werden, wenn sie beendet ist.",
      "Una tarea solo se puede quitar cuando ha terminado."}},
    {kFileNotFound,
     {"File not found.", "Nie znaleziono pliku.", "Datei nicht gefunden.",
      "No se encontro el archivo."}},
    {kFileDeleteFailed,
     {"The file could not be deleted.", "Nie udalo sie usunac pliku.",
      "Die Datei konnte nicht geloescht werden.", "No se pudo eliminar el archivo."}},
    {kDownloadedFileMissing,
     {"Downloaded file was not found.", "Nie znaleziono pobranego pliku.",
      "Die heruntergeladene Datei wurde nicht gefunden.", "No se encontro el archivo descargado."}},
    {kStorageLimitReached,
     {"The download storage limit (%s) has been reached. Delete some files from Downloaded files "
      "and try again.",
      "Limit miejsca na pobrane pliki (%s) został wyczerpany. Usuń część plików z sekcji Pobrane "
      "pliki i spróbuj ponownie.",
      "Das Speicherlimit fuer Downloads (%s) ist erreicht. Loesche einige Dateien aus den "
      "heruntergeladenen Dateien und versuche es erneut.",
      "Se alcanzo el limite de almacenamiento para descargas (%s). Elimina algunos archivos de "
      "Archivos descargados e intentalo de nuevo."}},
    {kDownloadCancelled,
     {"Download cancelled.", "Pobieranie anulowane.", "Download abgebrochen.",
      "Descarga cancelada."}},
    {kYTBlocked,
     {"YouTube flagged this connection as suspicious. Try a direct connection or use "
      "cookies/default.txt from a logged-in browser session.",
      "YouTube blokuje to połączenie jako podejrzane. Spróbuj bezpośrednio albo użyj "
      "cookies/default.txt z zalogowanej przeglądarki.",
      "YouTube hat diese Verbindung als verdaechtig markiert. Versuche es direkt oder verwende "
      "cookies/default.txt aus einer angemeldeten Browser-Sitzung.",
      "YouTube marco esta conexion como sospechosa. Prueba una conexion directa o usa "
      "cookies/default.txt de una sesion iniciada en el navegador."}},
    {kCookiesRequired,
     {"This site requires cookies or a logged-in session. Place cookies/default.txt in your "
      "Quorvel/cookies folder and select it in the form.",
      "Ten serwis wymaga cookies lub zalogowanej sesji. Umieść plik cookies/default.txt w folderze "
      "Quorvel/cookies i wybierz go w formularzu.",
      "Diese Seite erfordert Cookies oder eine angemeldete Sitzung. Lege cookies/default.txt im "
      "Ordner Quorvel/cookies ab und waehle die Datei im Formular aus.",
      "Este sitio requiere cookies o una sesion iniciada. Coloca cookies/default.txt en la carpeta "
      "Quorvel/cookies y seleccionalo en el formulario."}},
    {kJSRuntimeMissing,
     {"A JavaScript runtime is missing for part of YouTube logic. Install Deno and add it to your "
      "PATH; this may not always block downloads.",
      "Brakuje runtime JavaScript dla części logiki YouTube. Zainstaluj Deno i dodaj do PATH; to "
      "nie zawsze blokuje pobieranie.",
      "Eine JavaScript-Laufzeit fuer einen Teil der YouTube-Logik fehlt. Installiere Deno und "
      "fuege es zu PATH hinzu; das blockiert Downloads nicht immer.",
      "Falta un runtime de JavaScript para parte de la logica de YouTube. Instala Deno y agrega a "
      "PATH; no siempre bloquea la descarga."}},
    {kImpersonationMissing,
     {"This site currently needs yt-dlp impersonation support. Update yt-dlp (run: yt-dlp -U) to "
      "get curl-cffi support, then retry.",
      "Ta strona wymaga teraz wsparcia impersonation w yt-dlp. Zaktualizuj yt-dlp (uruchom: yt-dlp "
      "-U), aby uzyskać obsługę curl-cffi, a potem spróbuj ponownie.",
      "Diese Seite benoetigt derzeit yt-dlp-Impersonation-Unterstuetzung. Aktualisiere yt-dlp "
      "(Befehl: yt-dlp -U) fuer curl-cffi-Unterstuetzung und versuche es erneut.",
      "Este sitio ahora necesita soporte de impersonation en yt-dlp. Actualiza yt-dlp (ejecuta: "
      "yt-dlp -U) para obtener soporte curl-cffi y vuelve a intentarlo."}},
    {kSiteExtractorChanged,
     {"This site's yt-dlp extractor appears to have changed upstream. Update yt-dlp (run: yt-dlp "
      "-U); if it still fails, the site is currently broken in yt-dlp.",
      "Wygląda na to, że extractor yt-dlp dla tej strony zmienił się po stronie serwisu. "
      "Zaktualizuj yt-dlp (uruchom: yt-dlp -U); jeśli błąd zostanie, strona jest chwilowo zepsuta "
      "w yt-dlp.",
      "Der yt-dlp-Extractor fuer diese Seite scheint sich serverseitig geaendert zu haben. "
      "Aktualisiere yt-dlp (Befehl: yt-dlp -U); wenn es weiter fehlschlaegt, ist die Seite derzeit "
      "in yt-dlp defekt.",
      "Parece que el extractor de yt-dlp para este sitio cambio en origen. Actualiza yt-dlp "
      "(ejecuta: yt-dlp -U); si sigue fallando, el sitio esta roto temporalmente en yt-dlp."}},
    {kURLTooLong,
     {"The URL is too long (at most 8192 characters).",
      "Adres URL jest za długi (maksymalnie 8192 znaki).",
      "Die URL ist zu lang (hoechstens 8192 Zeichen).",
      "La URL es demasiado larga (como maximo 8192 caracteres)."}},
    {kToolsFetchFailed,
     {"Updating %s failed: the download did not complete (%s).",
      "Aktualizacja %s nie powiodla sie: pobieranie nie zostalo ukonczone (%s).",
      "Aktualisierung von %s fehlgeschlagen: der Download wurde nicht abgeschlossen (%s).",
      "La actualizacion de %s fallo: la descarga no se completo (%s)."}},
    {kToolsChecksumMissing,
     {"Updating %s failed: the release lists no checksum for %s.",
      "Aktualizacja %s nie powiodla sie: wydanie nie podaje sumy kontrolnej dla %s.",
      "Aktualisierung von %s fehlgeschlagen: die Version nennt keine Pruefsumme fuer %s.",
      "La actualizacion de %s fallo: la version no publica una suma de comprobacion para %s."}},
    {kToolsChecksumMismatch,
     {"Updating %s failed: the downloaded file does not match the release's checksum.",
      "Aktualizacja %s nie powiodla sie: pobrany plik nie zgadza sie z suma kontrolna wydania.",
      "Aktualisierung von %s fehlgeschlagen: die heruntergeladene Datei passt nicht zur "
      "Pruefsumme.",
      "La actualizacion de %s fallo: el archivo descargado no coincide con la suma de "
      "comprobacion."}},
    {kToolsNotAProgram,
     {"Updating %s failed: the downloaded file does not run.",
      "Aktualizacja %s nie powiodla sie: pobrany plik nie uruchamia sie.",
      "Aktualisierung von %s fehlgeschlagen: die heruntergeladene Datei laesst sich nicht "
      "ausfuehren.",
      "La actualizacion de %s fallo: el archivo descargado no se ejecuta."}},
    {kToolsInstallFailed,
     {"Updating %s failed: it could not be installed (%s).",
      "Aktualizacja %s nie powiodla sie: nie mozna zainstalowac (%s).",
      "Aktualisierung von %s fehlgeschlagen: Installation nicht moeglich (%s).",
      "La actualizacion de %s fallo: no se pudo instalar (%s)."}},
    {kToolsUpdateRunning,
     {"An update of the tools is already running.", "Aktualizacja narzedzi juz trwa.",
      "Eine Aktualisierung der Werkzeuge laeuft bereits.",
      "Ya hay una actualizacion de las herramientas en curso."}},
    {kToolsArchiveUnsafe,
     {"Updating %s failed: the release archive holds a file that would land outside its folder "
      "(%s).",
      "Aktualizacja %s nie powiodla sie: archiwum wydania zawiera plik, ktory trafilby poza swoj "
      "folder (%s).",
      "Aktualisierung von %s fehlgeschlagen: das Archiv der Version enthaelt eine Datei, die "
      "ausserhalb ihres Ordners landen wuerde (%s).",
      "La actualizacion de %s fallo: el archivo de la version contiene un fichero que quedaria "
      "fuera de su carpeta (%s)."}},
    {kToolsArchiveTooLarge,
     {"Updating %s failed: the release unpacks to more than %s.",
      "Aktualizacja %s nie powiodla sie: wydanie po rozpakowaniu zajmuje wiecej niz %s.",
      "Aktualisierung von %s fehlgeschlagen: die Version ist entpackt groesser als %s.",
      "La actualizacion de %s fallo: la version ocupa mas de %s al descomprimirse."}},
    {kToolsArchiveInvalid,
     {"Updating %s failed: the downloaded file is not a usable release archive (%s).",
      "Aktualizacja %s nie powiodla sie: pobrany plik nie jest poprawnym archiwum wydania (%s).",
      "Aktualisierung von %s fehlgeschlagen: die heruntergeladene Datei ist kein brauchbares "
      "Archiv der Version (%s).",
      "La actualizacion de %s fallo: el archivo descargado no es un archivo de version valido "
      "(%s)."}},
    {kToolsDiskFull,
     {"Updating %s failed: the disk that holds %s is full.",
      "Aktualizacja %s nie powiodla sie: dysk z folderem %s jest pelny.",
      "Aktualisierung von %s fehlgeschlagen: der Datentraeger mit %s ist voll.",
      "La actualizacion de %s fallo: el disco que contiene %s esta lleno."}},
    {kToolsBadVersion,
     {"Updating %s failed: the downloaded program did not give a valid version (it printed %s).",
      "Aktualizacja %s nie powiodla sie: pobrany program nie podal poprawnej wersji (wypisal %s).",
      "Aktualisierung von %s fehlgeschlagen: das heruntergeladene Programm nannte keine gueltige "
      "Version (es gab %s aus).",
      "La actualizacion de %s fallo: el programa descargado no dio una version valida (mostro "
      "%s)."}},
    {kToolsTimedOut,
     {"Updating %s failed: the update took longer than %s seconds.",
      "Aktualizacja %s nie powiodla sie: aktualizacja trwala dluzej niz %s sekund.",
      "Aktualisierung von %s fehlgeschlagen: die Aktualisierung dauerte laenger als %s Sekunden.",
      "La actualizacion de %s fallo: la actualizacion tardo mas de %s segundos."}},
    {kToolsSignatureMissing,
     {"Updating %s failed: the release's checksum list is not signed (%s).",
      "Aktualizacja %s nie powiodla sie: lista sum kontrolnych wydania nie jest podpisana (%s).",
      "Aktualisierung von %s fehlgeschlagen: die Pruefsummenliste der Version ist nicht "
      "signiert (%s).",
      "La actualizacion de %s fallo: la lista de sumas de comprobacion de la version no esta "
      "firmada (%s)."}},
    {kToolsSignatureBad,
     {"Updating %s failed: the signature of the release's checksum list is not valid (%s).",
      "Aktualizacja %s nie powiodla sie: podpis listy sum kontrolnych wydania jest "
      "nieprawidlowy (%s).",
      "Aktualisierung von %s fehlgeschlagen: die Signatur der Pruefsummenliste der Version ist "
      "ungueltig (%s).",
      "La actualizacion de %s fallo: la firma de la lista de sumas de comprobacion de la version "
      "no es valida (%s)."}},
    {kToolsSignatureUnchecked,
     {"Updating %s failed: the release's signature could not be checked (%s).",
      "Aktualizacja %s nie powiodla sie: nie mozna sprawdzic podpisu wydania (%s).",
      "Aktualisierung von %s fehlgeschlagen: die Signatur der Version konnte nicht geprueft "
      "werden (%s).",
      "La actualizacion de %s fallo: no se pudo comprobar la firma de la version (%s)."}},
    {kInvalidMaxHeight,
     {"Invalid maximum resolution.", "Nieprawidlowa maksymalna rozdzielczosc.",
      "Ungueltige maximale Aufloesung.", "Resolucion maxima no valida."}},
    {kInvalidSectionStart,
     {"Invalid start time. Use HH:MM:SS, MM:SS or seconds.",
      "Nieprawidlowy czas poczatku. Uzyj HH:MM:SS, MM:SS lub sekund.",
      "Ungueltige Startzeit. Verwende HH:MM:SS, MM:SS oder Sekunden.",
      "Hora de inicio no valida. Usa HH:MM:SS, MM:SS o segundos."}},
    {kInvalidSectionEnd,
     {"Invalid end time. Use HH:MM:SS, MM:SS or seconds.",
      "Nieprawidlowy czas konca. Uzyj HH:MM:SS, MM:SS lub sekund.",
      "Ungueltige Endzeit. Verwende HH:MM:SS, MM:SS oder Sekunden.",
      "Hora de fin no valida. Usa HH:MM:SS, MM:SS o segundos."}},
    {kSectionEndBeforeStart,
     {"The end time must be after the start time.",
      "Czas konca musi byc pozniejszy niz czas poczatku.",
      "Die Endzeit muss nach der Startzeit liegen.",
      "La hora de fin debe ser posterior a la hora de inicio."}},
    {kInvalidSubtitles,
     {"Invalid subtitles choice.", "Nieprawidlowy wybor napisow.",
      "Ungueltige Auswahl fuer Untertitel.", "Opcion de subtitulos no valida."}},
    {kInvalidSubtitleLangs,
     {"Invalid subtitle languages. Use language codes separated by commas, for example en,de.",
      "Nieprawidlowe jezyki napisow. Podaj kody jezykow oddzielone przecinkami, np. en,de.",
      "Ungueltige Untertitelsprachen. Gib Sprachcodes durch Kommas getrennt an, z. B. en,de.",
      "Idiomas de subtitulos no validos. Usa codigos de idioma separados por comas, por ejemplo "
      "en,de."}},
    {kInvalidFormatID,
     {"Invalid format choice.", "Nieprawidlowy wybor formatu.", "Ungueltige Formatauswahl.",
      "Eleccion de formato no valida."}},
    {kUnknownFormatID,
     {"This format is not offered for this address. Check the address again and choose one of "
      "its formats.",
      "Ten format nie jest dostepny dla tego adresu. Sprawdz adres ponownie i wybierz jeden z "
      "jego formatow.",
      "Dieses Format wird fuer diese Adresse nicht angeboten. Pruefe die Adresse erneut und "
      "waehle eines ihrer Formate.",
      "Este formato no se ofrece para esta direccion. Comprueba la direccion de nuevo y elige "
      "uno de sus formatos."}},
    {kFormatFromOtherAddress,
     {"This format belongs to another address. Choose one of the formats of this address.",
      "Ten format nalezy do innego adresu. Wybierz jeden z formatow tego adresu.",
      "Dieses Format gehoert zu einer anderen Adresse. Waehle eines der Formate dieser Adresse.",
      "Este formato pertenece a otra direccion. Elige uno de los formatos de esta direccion."}},
    {kInvalidAudioFormat,
     {"Invalid audio format. Choose mp3, original, m4a, opus or flac.",
      "Nieprawidlowy format audio. Wybierz mp3, original, m4a, opus lub flac.",
      "Ungueltiges Audioformat. Waehle mp3, original, m4a, opus oder flac.",
      "Formato de audio no valido. Elige mp3, original, m4a, opus o flac."}},
    {kAudioFormatNeedsAudio,
     {"An audio format can only be chosen in audio mode.",
      "Format audio mozna wybrac tylko w trybie audio.",
      "Ein Audioformat kann nur im Audiomodus gewaehlt werden.",
      "Un formato de audio solo se puede elegir en el modo de audio."}},
    {kInvalidCookieBrowser,
     {"Unsupported browser for cookies. Choose Firefox, Chromium, Chrome, Brave, Edge, Opera or "
      "Vivaldi.",
      "Nieobslugiwana przegladarka dla cookies. Wybierz Firefox, Chromium, Chrome, Brave, Edge, "
      "Opera lub Vivaldi.",
      "Nicht unterstuetzter Browser fuer Cookies. Waehle Firefox, Chromium, Chrome, Brave, Edge, "
      "Opera oder Vivaldi.",
      "Navegador no compatible para las cookies. Elige Firefox, Chromium, Chrome, Brave, Edge, "
      "Opera o Vivaldi."}},
    {kInvalidCookieBrowserProfile,
     {"Invalid browser profile for cookies.", "Nieprawidlowy profil przegladarki dla cookies.",
      "Ungueltiges Browserprofil fuer Cookies.",
      "Perfil del navegador no valido para las cookies."}},
    {kUnknownCookieBrowserProfile,
     {"This browser profile was not found. Choose one of the profiles listed for the browser.",
      "Nie znaleziono tego profilu przegladarki. Wybierz jeden z profili podanych dla "
      "przegladarki.",
      "Dieses Browserprofil wurde nicht gefunden. Waehle eines der fuer den Browser "
      "aufgefuehrten Profile.",
      "No se encontro este perfil del navegador. Elige uno de los perfiles indicados para el "
      "navegador."}},
    {kBrowserCookiesNotFound,
     {"The cookies of the chosen browser could not be found. Check that you have used the "
      "browser with this profile, or choose another profile.",
      "Nie znaleziono cookies wybranej przegladarki. Sprawdz, czy uzywasz przegladarki z tym "
      "profilem, albo wybierz inny profil.",
      "Die Cookies des gewaehlten Browsers wurden nicht gefunden. Pruefe, ob du den Browser mit "
      "diesem Profil benutzt hast, oder waehle ein anderes Profil.",
      "No se encontraron las cookies del navegador elegido. Comprueba que has usado el navegador "
      "con este perfil o elige otro perfil."}},
    {kInvalidPlaylistItems,
     {"Invalid playlist items. Give item numbers from 1 and ranges such as 1-5, in ascending "
      "order and separated by commas, for example 1-5,8.",
      "Nieprawidłowe pozycje playlisty. Podaj numery pozycji od 1 i zakresy takie jak 1-5, w "
      "kolejności rosnącej i oddzielone przecinkami, na przykład 1-5,8.",
      "Ungueltige Playlist-Eintraege. Gib Eintragsnummern ab 1 und Bereiche wie 1-5 in "
      "aufsteigender Reihenfolge und durch Kommas getrennt an, zum Beispiel 1-5,8.",
      "Elementos de la lista no validos. Indica numeros de elemento desde 1 y rangos como 1-5, en "
      "orden ascendente y separados por comas, por ejemplo 1-5,8."}},
    {kTooManyPlaylistItems,
     {"Too many playlist items: at most 500 can be downloaded at once.",
      "Za dużo pozycji playlisty: naraz można pobrać najwyżej 500.",
      "Zu viele Playlist-Eintraege: hoechstens 500 koennen auf einmal heruntergeladen werden.",
      "Demasiados elementos de la lista: como maximo se pueden descargar 500 a la vez."}},
    {kInterrupted,
     {"The download was interrupted when Quorvel stopped.",
      "Pobieranie zostalo przerwane, gdy Quorvel zostal zamkniety.",
      "Der Download wurde unterbrochen, als Quorvel beendet wurde.",
      "La descarga se interrumpio cuando Quorvel se cerro."}},
    {kOutputTooLarge,
     {"yt-dlp printed far more than expected and was stopped.",
      "yt-dlp wypisal znacznie wiecej niz oczekiwano i zostal zatrzymany.",
      "yt-dlp hat weit mehr ausgegeben als erwartet und wurde angehalten.",
      "yt-dlp mostro mucho mas de lo esperado y se detuvo."}},
    {kHistoryDiskFull,
     {"The job list is not saved until Quorvel starts again: the disk is full.",
      "Lista zadan nie jest zapisywana do ponownego uruchomienia Quorvel: dysk jest pelny.",
      "Die Auftragsliste wird bis zum naechsten Start von Quorvel nicht gespeichert: der "
      "Datentraeger ist voll.",
      "La lista de tareas no se guarda hasta que Quorvel se inicie de nuevo: el disco esta "
      "lleno."}},
    {kHistoryBusy,
     {"The job list is not saved until Quorvel starts again: another program holds its file.",
      "Lista zadan nie jest zapisywana do ponownego uruchomienia Quorvel: inny program "
      "blokuje jej plik.",
      "Die Auftragsliste wird bis zum naechsten Start von Quorvel nicht gespeichert: ein "
      "anderes Programm sperrt ihre Datei.",
      "La lista de tareas no se guarda hasta que Quorvel se inicie de nuevo: otro programa "
      "bloquea su archivo."}},
    {kHistoryReadOnly,
     {"The job list is not saved until Quorvel starts again: its file is read-only.",
      "Lista zadan nie jest zapisywana do ponownego uruchomienia Quorvel: jej plik jest tylko "
      "do odczytu.",
      "Die Auftragsliste wird bis zum naechsten Start von Quorvel nicht gespeichert: ihre Datei "
      "ist schreibgeschuetzt.",
      "La lista de tareas no se guarda hasta que Quorvel se inicie de nuevo: su archivo es de "
      "solo lectura."}},
    {kHistoryNotWritable,
     {"The job list is not saved until Quorvel starts again: %s",
      "Lista zadan nie jest zapisywana do ponownego uruchomienia Quorvel: %s",
      "Die Auftragsliste wird bis zum naechsten Start von Quorvel nicht gespeichert: %s",
      "La lista de tareas no se guarda hasta que Quorvel se inicie de nuevo: %s"}},
    {kCauseAddress,
     {"This address does not lead to anything Quorvel can download. Check it and edit it.",
      "Ten adres nie prowadzi do niczego, co Quorvel może pobrać. Sprawdź go i popraw.",
      "Diese Adresse führt zu nichts, was Quorvel herunterladen kann. Prüfe und bearbeite sie.",
      "Esta dirección no lleva a nada que Quorvel pueda descargar. Revísala y corrígela."}},
    {kCauseSiteChanged,
     {"The site has changed and this yt-dlp can no longer read it. Updating yt-dlp usually fixes "
      "this.",
      "Strona się zmieniła i ta wersja yt-dlp nie potrafi jej już odczytać. Aktualizacja yt-dlp "
      "zwykle to naprawia.",
      "Die Seite hat sich geändert und dieses yt-dlp kann sie nicht mehr lesen. Ein Update von "
      "yt-dlp behebt das meist.",
      "El sitio ha cambiado y este yt-dlp ya no puede leerlo. Actualizar yt-dlp suele "
      "solucionarlo."}},
    {kCauseSignIn,
     {"The site wants a signed-in visitor: a bot check, an age check, or a private or "
      "members-only video. Use the cookies of a browser where you are signed in.",
      "Strona wymaga zalogowania: weryfikacja bota, wieku albo film prywatny lub tylko dla "
      "członków. Użyj cookies przeglądarki, w której jesteś zalogowany.",
      "Die Seite verlangt eine Anmeldung: eine Bot- oder Altersprüfung oder ein privates oder "
      "nur für Mitglieder freigegebenes Video. Nutze die Cookies eines Browsers, in dem du "
      "angemeldet bist.",
      "El sitio exige iniciar sesión: una comprobación de bot o de edad, o un vídeo privado o "
      "solo para miembros. Usa las cookies de un navegador en el que hayas iniciado sesión."}},
    {kCauseGeo,
     {"This video is not available in your country.", "Ten film nie jest dostępny w Twoim kraju.",
      "Dieses Video ist in deinem Land nicht verfügbar.",
      "Este vídeo no está disponible en tu país."}},
    {kCauseFormat,
     {"The site does not offer the format asked for. Download the best available instead.",
      "Strona nie oferuje wybranego formatu. Pobierz najlepszy dostępny.",
      "Die Seite bietet das gewünschte Format nicht an. Lade stattdessen das beste verfügbare.",
      "El sitio no ofrece el formato pedido. Descarga el mejor disponible."}},
    {kCauseRateLimited,
     {"The site has had too many requests from this computer. Try again after %s.",
      "Strona otrzymała zbyt wiele żądań z tego komputera. Spróbuj ponownie po %s.",
      "Die Seite hat zu viele Anfragen von diesem Computer erhalten. Versuche es nach %s erneut.",
      "El sitio ha recibido demasiadas solicitudes desde este equipo. Inténtalo de nuevo después "
      "de las %s."}},
    {kCauseNetwork,
     {"The site could not be reached: no network, an unknown name or no answer in time. Try "
      "again.",
      "Nie udało się połączyć ze stroną: brak sieci, nieznana nazwa lub brak odpowiedzi na czas. "
      "Spróbuj ponownie.",
      "Die Seite war nicht erreichbar: kein Netz, ein unbekannter Name oder keine rechtzeitige "
      "Antwort. Versuche es erneut.",
      "No se pudo llegar al sitio: sin red, un nombre desconocido o sin respuesta a tiempo. "
      "Inténtalo de nuevo."}},
    {kCauseDiskFull,
     {"There is no room for the download: the disk or the storage limit is full. Make room in "
      "the files list.",
      "Brak miejsca na pobranie: dysk lub limit miejsca jest pełny. Zwolnij miejsce na liście "
      "plików.",
      "Kein Platz für den Download: die Festplatte oder das Speicherlimit ist voll. Schaffe Platz "
      "in der Dateiliste.",
      "No hay espacio para la descarga: el disco o el límite de almacenamiento está lleno. Libera "
      "espacio en la lista de archivos."}},
    {kCauseFFmpeg,
     {"ffmpeg is missing or could not convert the download. The details say why.",
      "Brakuje ffmpeg albo nie udało mu się przekonwertować pobrania. Szczegóły podają przyczynę.",
      "ffmpeg fehlt oder konnte den Download nicht umwandeln. Die Details nennen den Grund.",
      "Falta ffmpeg o no pudo convertir la descarga. Los detalles dicen por qué."}},
    {kCauseCancelled,
     {"The download was cancelled.", "Pobieranie zostało anulowane.",
      "Der Download wurde abgebrochen.", "La descarga fue cancelada."}},
    {kCauseOther,
     {"The download failed. The details say why.",
      "Pobieranie nie powiodło się. Szczegóły podają przyczynę.",
      "Der Download ist fehlgeschlagen. Die Details nennen den Grund.",
      "La descarga falló. Los detalles dicen por qué."}},
    {kAutoRetried,
     {"yt-dlp was updated to %s and the download was retried.",
      "yt-dlp zaktualizowano do %s i ponowiono pobieranie.",
      "yt-dlp wurde auf %s aktualisiert und der Download wiederholt.",
      "yt-dlp se actualizó a %s y se reintentó la descarga."}},
    {kInvalidRetryChoices,
     {"The retry choices could not be read.", "Nie udało się odczytać opcji ponowienia.",
      "Die Optionen der Wiederholung konnten nicht gelesen werden.",
      "No se pudieron leer las opciones del reintento."}},
    {kInvalidOffer,
     {"Only http or https addresses of at most 8,192 bytes can be added.",
      "Można dodać tylko adresy http lub https o długości do 8192 bajtów.",
      "Nur http- oder https-Adressen mit höchstens 8.192 Bytes können hinzugefügt werden.",
      "Solo se pueden añadir direcciones http o https de 8192 bytes como máximo."}},
    {kJobCannotPause,
     {"Only a queued or downloading download can be paused.",
      "Wstrzymac mozna tylko pobieranie oczekujace w kolejce lub trwajace.",
      "Nur ein wartender oder laufender Download kann angehalten werden.",
      "Solo se puede pausar una descarga en cola o en curso."}},
    {kJobPauseProcessing,
     {"A download cannot be paused while it is being converted.",
      "Nie mozna wstrzymac pobierania podczas konwersji.",
      "Ein Download kann nicht angehalten werden, waehrend er umgewandelt wird.",
      "No se puede pausar una descarga mientras se convierte."}},
    {kJobCannotResume,
     {"Only a paused or interrupted download can be resumed.",
      "Wznowic mozna tylko wstrzymane lub przerwane pobieranie.",
      "Nur ein angehaltener oder unterbrochener Download kann fortgesetzt werden.",
      "Solo se puede reanudar una descarga pausada o interrumpida."}},
    {kJobNotQueued,
     {"Only a download waiting in the queue can be moved to the front.",
      "Na poczatek kolejki mozna przeniesc tylko oczekujace pobieranie.",
      "Nur ein wartender Download kann an den Anfang der Warteschlange gesetzt werden.",
      "Solo una descarga en espera puede pasar al principio de la cola."}},
    {kInvalidPreferences,
     {"The preferences could not be read.", "Nie udalo sie odczytac preferencji.",
      "Die Einstellungen konnten nicht gelesen werden.", "No se pudieron leer las preferencias."}},
    {kInvalidProxy,
     {"The proxy must be an http://, https:// or socks5:// address with a host, or empty.",
      "Proxy musi byc adresem http://, https:// lub socks5:// z nazwa hosta albo pustym polem.",
      "Der Proxy muss eine http://-, https://- oder socks5://-Adresse mit Host sein, oder leer.",
      "El proxy debe ser una direccion http://, https:// o socks5:// con un host, o quedar "
      "vacio."}},
    {kInvalidRateLimit,
     {"The speed limit must be a number of bytes per second with an optional K, M or G (for "
      "example 500K or 2M), or empty for none.",
      "Limit predkosci musi byc liczba bajtow na sekunde z opcjonalnym K, M lub G (np. 500K lub "
      "2M) albo pustym polem.",
      "Die Geschwindigkeitsgrenze muss eine Zahl von Bytes pro Sekunde mit optionalem K, M oder G "
      "sein (etwa 500K oder 2M), oder leer fuer keine.",
      "El limite de velocidad debe ser un numero de bytes por segundo con K, M o G opcional (por "
      "ejemplo 500K o 2M), o quedar vacio."}},
    {kInvalidMaxConcurrentJobs,
     {"Downloads at once must be a whole number from 1 to 8.",
      "Liczba jednoczesnych pobieran musi byc liczba calkowita od 1 do 8.",
      "Gleichzeitige Downloads muessen eine ganze Zahl von 1 bis 8 sein.",
      "Las descargas simultaneas deben ser un numero entero de 1 a 8."}},
}};

// Runs at compile time for the static_assert below. It compares the two lists position by
// position, so a swapped pair fails even though both lists hold the same set of keys. It looks at
// the keys alone; the texts and their placeholders play no part in the result.
constexpr bool sameKeys() {
  // The catalogue's type takes its length from messageKeys.size(), so one bound serves both
  // arrays. A row too many is already a compile error. A row too few leaves a last entry with an
  // empty key, which then differs from the real key at that position.
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
    // The first difference settles the result. If a new key is put third in messageKeys but its
    // row is put last in the catalogue, the loop stops at i = 2.
    if (kCatalogue[i].key != messageKeys[i]) return false;
  }
  return true;
}
// Ties the key list to the table during the build, so a key that was added, removed or moved on
// one side alone cannot reach a running program. The error does not name the row; compare the two
// lists from the top to find the first position where they part.
static_assert(sameKeys(), "messageKeys and the catalogue list the same keys in the same order");

// Index of a supported code in supportedLanguages, or -1.
int languageIndex(std::string_view code) {
  // A linear search is enough for a list this short. Codes are compared byte for byte, so upper
  // case or a stray space makes a code unknown; text that comes from outside has to go through
  // normalizeLanguage first.
  for (std::size_t i = 0; i < supportedLanguages.size(); ++i) {
    // The position is returned as a signed int so that -1 can stand for "not found". Callers must
    // deal with the negative value before they cast to std::size_t, where -1 would become a huge
    // subscript.
    if (supportedLanguages[i] == code) return static_cast<int>(i);
  }
  // Each caller gives -1 its own meaning: isSupportedLanguage reports false, while setAppLanguage
  // and msgFor turn it into 0, the first language.
  return -1;
}

// The language for requests that name none, kept as an index into supportedLanguages. It must stay
// a valid index, because appLanguage uses it as a subscript with no check; setAppLanguage, the one
// writer, ensures that. An atomic integer lets one thread change the language while others read
// it, without a lock, which a shared std::string would need. Until the first setAppLanguage call
// it is 0, the first language.
std::atomic<int> gAppLanguage{0};

}  // namespace

// Exact match, with no trimming or change of case here. A caller that holds raw input normalises
// it first, as loadAppLanguage and requestLanguage do.
bool isSupportedLanguage(std::string_view code) { return languageIndex(code) >= 0; }

// Brings a code from a header, a query or the environment into the form that languageIndex
// compares. It does not check that the code is supported, and it does not cut off a region:
// "en-US" becomes "en-us", not "en".
std::string normalizeLanguage(std::string_view s) {
  // Works on its own copy, so the view passed in needs to stay valid only for the length of this
  // call and the caller's text is left as it was.
  std::string t = trimSpace(s);
  // Taken by reference so that the loop changes t in place; a plain char would change a copy and
  // leave t as it was.
  for (char& c : t) {
    // Lower-cases ASCII letters by arithmetic instead of std::tolower, whose result depends on the
    // C locale and which is undefined for negative char values. For 'E' this gives 69 - 65 + 97 =
    // 101, which is 'e'. Bytes outside A to Z, including those of multi-byte UTF-8 characters,
    // stay unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return t;
}

// Returns the configured code and leaves gAppLanguage alone. For the setting to take effect, the
// result has to be handed to setAppLanguage. The returned code is always one from
// supportedLanguages.
std::string loadAppLanguage() {
  // getenv returns null when the variable is not set, so v must not be used before the test on the
  // next line.
  const char* v = std::getenv("APP_LANGUAGE");
  // A null pointer is swapped for an empty text, because building a std::string_view from null is
  // undefined. The value is copied into code right away, so the result does not depend on the
  // environment's own buffer, which a later change to the environment may invalidate.
  std::string code = normalizeLanguage(v ? v : "");
  // A mistyped or unsupported setting gives the first language without an error, so a wrong value
  // shows up only as messages in that language. The explicit std::string gives both branches of
  // the conditional the same type.
  return isSupportedLanguage(code) ? code : std::string(supportedLanguages[0]);
}

// Translates the stored index back into its code. The caller gets its own string, which a later
// setAppLanguage does not alter; two calls in a row can give different codes if another thread
// changes the language between them.
std::string appLanguage() {
  // The index is loaded once and used at once. The cast to an unsigned subscript is correct
  // because setAppLanguage stores nothing below 0.
  return std::string(supportedLanguages[static_cast<std::size_t>(gAppLanguage.load())]);
}

// Accepts raw input, since it normalises the code itself. It reports nothing back: a caller that
// must refuse an unknown code has to test the normalised code with isSupportedLanguage before
// calling.
void setAppLanguage(std::string_view code) {
  // std::max turns the -1 of an unknown code into 0, so such a code selects the first language and
  // does not keep the previous one. With the third language active, setting an unknown code moves
  // the application to index 0. This clamp is also what keeps the subscript in appLanguage in
  // range.
  gAppLanguage.store(std::max(languageIndex(normalizeLanguage(code)), 0));
}

// Decides the language of one request without changing the application's setting, so two clients
// can be answered in different languages at the same time. The result is already normalised and
// supported, which is what msgFor needs to find the right column.
std::string requestLanguage(const net::Request& req) {
  // The order in the list is the order of preference: the header first, then the query parameter.
  // Both candidates are read and normalised before the loop starts, and the list keeps the strings
  // alive while the loop refers to them.
  for (const std::string& candidate : {normalizeLanguage(req.header("X-App-Language")),
                                       normalizeLanguage(req.queryParam("lang"))}) {
    // An unsupported value counts as no value at all. A header with an unknown code therefore does
    // not hide a supported "lang" parameter; the loop simply moves on to it.
    if (isSupportedLanguage(candidate)) return candidate;
  }
  // Reached when neither place names a supported language. The setting is read anew for each such
  // request, so a change through setAppLanguage applies from the next one on.
  return appLanguage();
}

// Returns the raw catalogue text, with any %s still in it. Messages that take arguments have to
// pass through formatMessage, as messageText does. The language code is not normalised here, so an
// upper-case code gets the first column.
std::string msgFor(std::string_view lang, std::string_view key) {
  // Scans the rows from the top, so the cost grows with the size of the catalogue. That is small
  // for a few messages per request.
  for (const entry& e : kCatalogue) {
    if (e.key != key) continue;
    // Looked up only after the key has matched, so the language search runs at most once per call.
    int i = languageIndex(lang);
    // The test for a negative index comes before the cast: an unsupported language must give the
    // first text, not a subscript far outside the array. The view is copied into a string that
    // belongs to the caller.
    return std::string(e.text[static_cast<std::size_t>(i < 0 ? 0 : i)]);
  }
  // An unknown key gives an empty string, not the key itself and not an exception. A caller that
  // needs to notice this has to test for an empty result.
  return {};
}

// Understands two sequences: %s takes the next argument, and %% stands for one percent sign.
// Everything else is copied as it is. It works in a single pass and does not look again at what it
// has inserted, so an argument that itself contains "%s" appears literally and uses up no further
// argument. This matters because arguments can carry text from outside the catalogue.
std::string formatMessage(std::string_view text, std::span<const std::string_view> args) {
  std::string out;
  // A starting size that is exact for a text without placeholders. Longer arguments make the
  // string grow on its own.
  out.reserve(text.size());
  // Position of the next unused argument. It moves forward only when a %s consumes one, so
  // arguments are matched by order alone.
  std::size_t next = 0;
  // Going byte by byte does not break UTF-8 text: a '%' byte cannot occur inside a multi-byte
  // character, so the Polish or German letters pass through whole.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bounds test must come before text[i + 1] is read. A percent sign that is the last
    // character has nothing after it, so "100%" skips this block and keeps its sign.
    if (text[i] == '%' && i + 1 < text.size()) {
      if (text[i + 1] == 's') {
        // When the arguments run out, the placeholder is dropped and nothing is put in its place:
        // "failed (%s)" with no arguments gives "failed ()". Surplus arguments are ignored.
        // Neither case is reported, so the caller has to supply as many arguments as the text has
        // placeholders.
        if (next < args.size()) out.append(args[next++]);
        // Steps over the 's', and the loop's own ++i then moves past it. In "Updating %s failed"
        // the '%' is at 9 and the 's' at 10, so the copy resumes with the space at 11. Without
        // this step the result would read "Updating yt-dlps failed".
        ++i;
        // Skips the push_back at the end of the loop, which would otherwise copy a character that
        // has already been dealt with.
        continue;
      }
      // Tested as a pair so that the second sign cannot start a placeholder of its own: "%%s"
      // gives the literal "%s" and takes no argument.
      if (text[i + 1] == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
    }
    // Ordinary characters arrive here, and so does a '%' followed by something other than 's' or
    // '%'. In "50% done" the sign is copied and the space follows on the next pass.
    out.push_back(text[i]);
  }
  return out;
}

// Because a userMessage carries a key and arguments instead of finished text, the same message can
// be shown in a different language on each call. Text without a key is the exception: it reads the
// same in every language.
std::string messageText(std::string_view lang, const userMessage& m) {
  // Text is returned untouched, without a pass through formatMessage, so percent signs in it
  // survive: "50%% of %s" stays exactly that. The test is on Key alone; when Key is set, Text is
  // not used, even if the catalogue does not know the key and the result is empty.
  if (m.Key.empty()) return m.Text;
  // formatMessage takes a span of views, so this builds a view for each argument. The views borrow
  // from m.Args, which outlives the call, and an empty m.Args gives an empty span.
  std::vector<std::string_view> args(m.Args.begin(), m.Args.end());
  // The string from msgFor is a temporary that lives until the end of this statement, long enough
  // for formatMessage to read it through a view. The result is a new string and refers to neither
  // the temporary nor the views. For kAutoRetried with one version as its argument, the %s of the
  // chosen language's text becomes that version.
  return formatMessage(msgFor(lang, m.Key), args);
}

}  // namespace quorvel::api
